// The one-line diagnostic forms of the control messages for log fields, walked
// from the same tables as the reader and the writer; a Hello's token is always
// shown as [redacted].
#include "protocol/messages.hpp"

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/message_fields.hpp"

namespace cvsb::protocol {

namespace {

template <class T>
void show_value(const T& v, std::string& out) {
    if constexpr (fields::Record<T>) {
        out += fields::Shape<T>::name;
        out += " { ";
        bool first = true;
        fields::for_each_member<T>([&](const auto& row) {
            if (!first) out += ", ";
            first = false;
            out += row.name;
            out += ": ";
            if (row.show == fields::Show::Redacted)
                out += "[redacted]";
            else
                show_value(v.*row.member, out);
        });
        out += " }";
    } else if constexpr (fields::is_vector<T>::value) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            show_value(v[i], out);
        }
        out += ']';
    } else if constexpr (fields::is_optional<T>::value) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        show_value(*v, out);
        out += ')';
    } else if constexpr (std::is_same_v<T, std::string>) {
        fmt_text(v, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, float>) {
        fmt_f32(v, out);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        out += std::to_string(unsigned{v});
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else if constexpr (std::is_same_v<T, StartMode>) {
        fmt_start_mode(v, out);
    } else if constexpr (std::is_same_v<T, MeasureChannels>) {
        fmt_measure_channels(v, out);
    } else {
        static_assert(std::is_same_v<T, std::map<std::string, std::vector<std::uint32_t>>>);
        out += '{';
        bool first = true;
        for (const auto& [key, indices] : v) {
            if (!first) out += ", ";
            first = false;
            fmt_text(key, out);
            out += ": ";
            show_value(indices, out);
        }
        out += '}';
    }
}

}  // namespace

void fmt_handshake_message(const HandshakeMessage& message, std::string& out) {
    const auto kind = message_kind(message);
    out += message_name(kind);
    if (kind == MessageKind::Stop) return;
    out += '(';
    std::visit([&out](const auto& m) { show_value(m, out); }, message.value);
    out += ')';
}

std::string diagnostic_form(const HandshakeMessage& m) {
    std::string out;
    fmt_handshake_message(m, out);
    return out;
}

}  // namespace cvsb::protocol
