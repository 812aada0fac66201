// The one-line diagnostic forms of the control messages for log fields; a
// Hello's token is always shown as [redacted].
#include "protocol/messages.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace cvsb::protocol {

namespace sj = cvsb::strict_json;
using audio::CalCurve;
using audio::CalPoint;

namespace {

struct Rec {
    std::string& out;
    bool first = true;
    Rec(std::string& o, std::string_view type) : out(o) {
        out += type;
        out += " { ";
    }
    std::string& field(std::string_view name) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += ": ";
        return out;
    }
    void text(std::string_view name, std::string_view v) { fmt_text(v, field(name)); }
    void opt_text(std::string_view name, const std::optional<std::string>& v) {
        auto& o = field(name);
        if (!v) {
            o += "None";
            return;
        }
        o += "Some(";
        fmt_text(*v, o);
        o += ')';
    }
    template <class T>
    void integer(std::string_view name, T v) {
        field(name) += std::to_string(v);
    }
    void boolean(std::string_view name, bool v) { field(name) += v ? "true" : "false"; }
    template <class T>
    void int_list(std::string_view name, const std::vector<T>& v) {
        auto& o = field(name);
        o += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) o += ", ";
            o += std::to_string(v[i]);
        }
        o += ']';
    }
    void end() { out += " }"; }
};

}  // namespace

void fmt_cal_curve(const CalCurve& c, std::string& out) {
    Rec r(out, "CalCurve");
    r.integer("channel", unsigned{c.channel});
    auto& o = r.field("points");
    o += '[';
    for (std::size_t i = 0; i < c.points.size(); ++i) {
        if (i) o += ", ";
        o += "CalPoint { freq_hz: ";
        fmt_f32(c.points[i].freq_hz, o);
        o += ", db_offset: ";
        fmt_f32(c.points[i].db_offset, o);
        o += " }";
    }
    o += ']';
    r.opt_text("device_uid", c.device_uid);
    r.opt_text("vendor", c.vendor);
    r.opt_text("product", c.product);
    r.opt_text("serial", c.serial);
    r.end();
}

void fmt_handshake_message(const HandshakeMessage& message, std::string& out) {
    auto kind = message_kind(message);
    out += message_name(kind);
    if (kind == MessageKind::Stop) return;
    out += '(';
    std::visit(
        [&out](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Hello>) {
                Rec r(out, "Hello");
                r.text("client_version", m.client_version);
                // The bearer token never reaches a log line.
                r.field("jwt") += "[redacted]";
                r.end();
            } else if constexpr (std::is_same_v<T, HelloAck>) {
                Rec r(out, "HelloAck");
                r.text("helper_version", m.helper_version);
                r.integer("n_channels", unsigned{m.n_channels});
                r.integer("sample_rate", m.sample_rate);
                r.text("os_family", m.os_family);
                auto& o = r.field("open_failures");
                o += '[';
                for (std::size_t i = 0; i < m.open_failures.size(); ++i) {
                    if (i) o += ", ";
                    fmt_open_failure_frame(m.open_failures[i], o);
                }
                o += ']';
                r.end();
            } else if constexpr (std::is_same_v<T, ChannelIdentityFrame>) {
                Rec r(out, "ChannelIdentityFrame");
                r.integer("channel", unsigned{m.channel});
                r.text("device_uid", m.device_uid);
                r.opt_text("vendor", m.vendor);
                r.opt_text("product", m.product);
                r.opt_text("serial", m.serial);
                r.opt_text("label", m.label);
                r.boolean("reference", m.reference);
                r.opt_text("mic_id", m.mic_id);
                r.opt_text("identity_state", m.identity_state);
                r.opt_text("os_name", m.os_name);
                r.boolean("silent", m.silent);
                r.opt_text("zone", m.zone);
                r.end();
            } else if constexpr (std::is_same_v<T, CalUpdate>) {
                Rec r(out, "CalUpdate");
                fmt_cal_curve(m.curve, r.field("curve"));
                r.end();
            } else if constexpr (std::is_same_v<T, Start>) {
                Rec r(out, "Start");
                fmt_start_mode(m.mode, r.field("mode"));
                r.end();
            } else if constexpr (std::is_same_v<T, ChannelMap>) {
                fmt_channel_map(m, out);
            } else if constexpr (std::is_same_v<T, ChannelMapAck>) {
                Rec r(out, "ChannelMapAck");
                r.integer("channels_mapped", m.channels_mapped);
                r.boolean("fell_back", m.fell_back);
                r.int_list("resolved_mics", m.resolved_mics);
                r.end();
            } else if constexpr (std::is_same_v<T, Measure>) {
                Rec r(out, "Measure");
                fmt_measure_channels(m.channels, r.field("channels"));
                r.end();
            } else if constexpr (std::is_same_v<T, MeasureAck>) {
                Rec r(out, "MeasureAck");
                r.int_list("requested", m.requested);
                r.int_list("resolved_mics", m.resolved_mics);
                r.boolean("fell_back", m.fell_back);
                r.int_list("unknown_channels", m.unknown_channels);
                r.end();
            } else if constexpr (std::is_same_v<T, SetLiveZone>) {
                Rec r(out, "SetLiveZone");
                r.opt_text("zone", m.zone);
                r.end();
            } else if constexpr (std::is_same_v<T, SetLiveZoneAck>) {
                Rec r(out, "SetLiveZoneAck");
                r.opt_text("zone", m.zone);
                r.int_list("live", m.live);
                r.int_list("muted", m.muted);
                r.opt_text("error", m.error);
                r.end();
            }
        },
        message.value);
    out += ')';
}

std::string diagnostic_form(const HandshakeMessage& m) {
    std::string out;
    fmt_handshake_message(m, out);
    return out;
}

}  // namespace cvsb::protocol
