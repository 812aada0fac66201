// The one-line diagnostic forms of the control messages for log fields, walked
// from the same tables as the reader and the writer; a Hello's token is always
// shown as [redacted].
#include "protocol/messages.hpp"

#include <string>

#include "protocol/message_fields.hpp"

namespace cvsb::protocol {

void fmt_handshake_message(const HandshakeMessage& message, std::string& out) {
    const auto kind = message_kind(message);
    out += message_name(kind);
    if (kind == kind_of<Stop>) return;
    out += '(';
    std::visit([&out](const auto& m) { util::fields::show(m, out); }, message.value);
    out += ')';
}

std::string diagnostic_form(const HandshakeMessage& m) {
    std::string out;
    fmt_handshake_message(m, out);
    return out;
}

}  // namespace cvsb::protocol
