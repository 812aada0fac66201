// The compact writer of the control messages: the tag, then the members in
// table order, no white space, floats in their shortest JSON form.
#include "protocol/messages.hpp"

#include <string>

#include "protocol/message_fields.hpp"
#include "util/json_reader.hpp"

namespace cvsb::protocol {

namespace sj = cvsb::util::strict_json;

void serialize_channel_ref(const ChannelRef& r, std::string& out) {
    if (r.is_int())
        out += std::to_string(r.as_int());
    else
        out += sj::quoted(r.as_text());
}

void serialize_measure_channels(const MeasureChannels& m, std::string& out) {
    if (!m.is_list()) {
        serialize_channel_ref(m.as_single(), out);
        return;
    }
    out += '[';
    const auto& items = m.as_list();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        serialize_channel_ref(items[i], out);
    }
    out += ']';
}

std::string serialize_handshake_message(const HandshakeMessage& message) {
    std::string out;
    out.reserve(128);
    out += "{\"type\":";
    out += sj::quoted(message_tag(message_kind(message)));
    std::visit([&out](const auto& m) { util::fields::write_members(m, out, false); }, message.value);
    out += '}';
    return out;
}

}  // namespace cvsb::protocol
