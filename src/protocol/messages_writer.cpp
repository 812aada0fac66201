// The compact writer of the control messages: members in table order, no
// white space, floats in their shortest JSON form.
#include "protocol/messages.hpp"

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/message_fields.hpp"
#include "util/json_reader.hpp"

namespace cvsb::protocol {

namespace sj = cvsb::strict_json;

namespace {

// Whether a member written only when set holds something (the tables allow
// that rule only for optionals, lists and flags).
template <class T>
bool is_set(const T& v) {
    if constexpr (fields::is_optional<T>::value) {
        return v.has_value();
    } else if constexpr (fields::is_vector<T>::value) {
        return !v.empty();
    } else if constexpr (std::is_same_v<T, bool>) {
        return v;
    } else {
        return true;
    }
}

template <class T>
void write_value(const T& v, std::string& out);

// The members of `rec` after an opening brace; `first` when none stands before them.
template <fields::Record Rec>
void write_members(const Rec& rec, std::string& out, bool first) {
    fields::for_each_member<Rec>([&](const auto& row) {
        const auto& v = rec.*row.member;
        if (row.emit == fields::Emit::WhenSet && !is_set(v)) return;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += row.name;
        out += "\":";
        write_value(v, out);
    });
}

template <class T>
void write_value(const T& v, std::string& out) {
    if constexpr (fields::Record<T>) {
        out += '{';
        write_members(v, out, true);
        out += '}';
    } else if constexpr (fields::is_vector<T>::value) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            write_value(v[i], out);
        }
        out += ']';
    } else if constexpr (fields::is_optional<T>::value) {
        if (v)
            write_value(*v, out);
        else
            out += "null";
    } else if constexpr (std::is_same_v<T, std::string>) {
        out += sj::quoted(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, float>) {
        out += sj::f32_text(v);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        out += std::to_string(unsigned{v});
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else if constexpr (std::is_same_v<T, StartMode>) {
        out += sj::quoted(start_mode_wire_name(v));
    } else if constexpr (std::is_same_v<T, MeasureChannels>) {
        serialize_measure_channels(v, out);
    } else {
        static_assert(std::is_same_v<T, std::map<std::string, std::vector<std::uint32_t>>>);
        out += '{';
        bool first = true;
        for (const auto& [key, indices] : v) {
            if (!first) out += ',';
            first = false;
            out += sj::quoted(key);
            out += ':';
            write_value(indices, out);
        }
        out += '}';
    }
}

}  // namespace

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
    std::visit([&out](const auto& m) { write_members(m, out, false); }, message.value);
    out += '}';
    return out;
}

}  // namespace cvsb::protocol
