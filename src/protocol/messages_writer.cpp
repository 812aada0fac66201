// The compact writer of the control messages: members in declaration order, no
// white space, floats in their shortest JSON form.
#include "protocol/messages.hpp"

#include <optional>
#include <string>
#include <vector>

#include "util/json_reader.hpp"

namespace cvsb::protocol {

namespace sj = cvsb::strict_json;
using audio::CalCurve;
using audio::CalPoint;

namespace {

struct Writer {
    std::string out;

    explicit Writer(std::string_view tag) {
        out.reserve(128);
        out += "{\"type\":";
        out += sj::quoted(tag);
    }
    void key(std::string_view name) {
        out += ",\"";
        out += name;
        out += "\":";
    }
    void text(std::string_view name, std::string_view v) {
        key(name);
        out += sj::quoted(v);
    }
    void opt_text(std::string_view name, const std::optional<std::string>& v) {
        key(name);
        out += v ? sj::quoted(*v) : "null";
    }
    template <class T>
    void integer(std::string_view name, T v) {
        key(name);
        out += std::to_string(v);
    }
    void boolean(std::string_view name, bool v) {
        key(name);
        out += v ? "true" : "false";
    }
    template <class T>
    void int_list(std::string_view name, const std::vector<T>& v) {
        key(name);
        append_int_list(v, out);
    }
    std::string finish() {
        out += '}';
        return std::move(out);
    }

    template <class T>
    static void append_int_list(const std::vector<T>& v, std::string& out) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            out += std::to_string(v[i]);
        }
        out += ']';
    }
};

void append_opt_text(const std::optional<std::string>& v, std::string& out) { out += v ? sj::quoted(*v) : "null"; }

void append_cal_curve(const CalCurve& c, std::string& out) {
    out += "{\"channel\":" + std::to_string(c.channel) + ",\"points\":[";
    for (std::size_t i = 0; i < c.points.size(); ++i) {
        if (i) out += ',';
        out += "{\"freq_hz\":" + sj::f32_text(c.points[i].freq_hz) +
               ",\"db_offset\":" + sj::f32_text(c.points[i].db_offset) + "}";
    }
    out += "],\"device_uid\":";
    append_opt_text(c.device_uid, out);
    out += ",\"vendor\":";
    append_opt_text(c.vendor, out);
    out += ",\"product\":";
    append_opt_text(c.product, out);
    out += ",\"serial\":";
    append_opt_text(c.serial, out);
    out += '}';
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
    Writer w(message_tag(message_kind(message)));
    std::visit(
        [&w](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Hello>) {
                w.text("client_version", m.client_version);
                w.text("jwt", m.jwt);
            } else if constexpr (std::is_same_v<T, HelloAck>) {
                w.text("helper_version", m.helper_version);
                w.integer("n_channels", unsigned{m.n_channels});
                w.integer("sample_rate", m.sample_rate);
                w.text("os_family", m.os_family);
                if (!m.open_failures.empty()) {
                    w.key("open_failures");
                    w.out += '[';
                    for (std::size_t i = 0; i < m.open_failures.size(); ++i) {
                        const auto& f = m.open_failures[i];
                        if (i) w.out += ',';
                        w.out += '{';
                        if (f.slot) w.out += "\"slot\":" + std::to_string(unsigned{*f.slot}) + ",";
                        w.out += "\"os_name\":" + sj::quoted(f.os_name) + ",\"reason\":" + sj::quoted(f.reason) + "}";
                    }
                    w.out += ']';
                }
            } else if constexpr (std::is_same_v<T, ChannelIdentityFrame>) {
                w.integer("channel", unsigned{m.channel});
                w.text("device_uid", m.device_uid);
                w.opt_text("vendor", m.vendor);
                w.opt_text("product", m.product);
                w.opt_text("serial", m.serial);
                if (m.label) w.text("label", *m.label);
                if (m.reference) w.boolean("reference", true);
                if (m.mic_id) w.text("mic_id", *m.mic_id);
                if (m.identity_state) w.text("identity_state", *m.identity_state);
                if (m.os_name) w.text("os_name", *m.os_name);
                if (m.silent) w.boolean("silent", true);
                if (m.zone) w.text("zone", *m.zone);
            } else if constexpr (std::is_same_v<T, CalUpdate>) {
                w.key("curve");
                append_cal_curve(m.curve, w.out);
            } else if constexpr (std::is_same_v<T, Start>) {
                w.text("mode", start_mode_wire_name(m.mode));
            } else if constexpr (std::is_same_v<T, ChannelMap>) {
                w.key("map");
                w.out += '{';
                bool first = true;
                for (const auto& [k, indices] : m.map) {
                    if (!first) w.out += ',';
                    first = false;
                    w.out += sj::quoted(k);
                    w.out += ':';
                    Writer::append_int_list(indices, w.out);
                }
                w.out += '}';
                w.key("reference");
                if (m.reference)
                    Writer::append_int_list(*m.reference, w.out);
                else
                    w.out += "null";
            } else if constexpr (std::is_same_v<T, ChannelMapAck>) {
                w.integer("channels_mapped", m.channels_mapped);
                w.boolean("fell_back", m.fell_back);
                w.int_list("resolved_mics", m.resolved_mics);
            } else if constexpr (std::is_same_v<T, Measure>) {
                w.key("channels");
                serialize_measure_channels(m.channels, w.out);
            } else if constexpr (std::is_same_v<T, MeasureAck>) {
                w.int_list("requested", m.requested);
                w.int_list("resolved_mics", m.resolved_mics);
                w.boolean("fell_back", m.fell_back);
                w.int_list("unknown_channels", m.unknown_channels);
            } else if constexpr (std::is_same_v<T, SetLiveZone>) {
                w.opt_text("zone", m.zone);
            } else if constexpr (std::is_same_v<T, SetLiveZoneAck>) {
                w.opt_text("zone", m.zone);
                w.int_list("live", m.live);
                w.int_list("muted", m.muted);
                if (m.error) w.text("error", *m.error);
            }
        },
        message.value);
    return w.finish();
}

}  // namespace cvsb::protocol
