// The members of every wire record, written once: the control messages (read,
// written and shown in log lines) and the "sidecar_frame" record (written) all
// walk these tables (util/json_record.hpp); CalCurve's table is the
// calibration files' too (registry/cal_fields.hpp). Rows stand in the order of
// the members on the wire, which is the order of the array form and of the
// diagnostic form. Each message's table also holds its wire tag, so the list
// of kinds is the variant's list of records and nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/messages.hpp"
#include "protocol/sidecar.hpp"
#include "registry/cal_fields.hpp"
#include "util/json_record.hpp"

namespace cvsb::util::fields {

template <>
struct Shape<protocol::Hello> {
    using M = protocol::Hello;
    static constexpr std::string_view tag = "hello";
    static constexpr std::string_view name = "Hello";
    static constexpr auto members = std::tuple{
        member("client_version", &M::client_version, Required),
        member("jwt", &M::jwt, Required, Emit::Always, Show::Redacted),  // never in a log line
    };
};

template <>
struct Shape<protocol::HelloAck> {
    using M = protocol::HelloAck;
    static constexpr std::string_view tag = "hello_ack";
    static constexpr std::string_view name = "HelloAck";
    static constexpr auto members = std::tuple{
        member("helper_version", &M::helper_version, Required),
        member("n_channels", &M::n_channels, Required),
        member("sample_rate", &M::sample_rate, Required),
        member("os_family", &M::os_family, Required),
        member("open_failures", &M::open_failures, Defaulted, WhenSet),
    };
};

template <>
struct Shape<protocol::ChannelIdentityFrame> {
    using M = protocol::ChannelIdentityFrame;
    static constexpr std::string_view tag = "channel_identity_frame";
    static constexpr std::string_view name = "ChannelIdentityFrame";
    static constexpr auto members = std::tuple{
        member("channel", &M::channel, Required),
        member("device_uid", &M::device_uid, Required),
        member("vendor", &M::vendor, Optional),
        member("product", &M::product, Optional),
        member("serial", &M::serial, Optional),
        member("label", &M::label, Defaulted, WhenSet),
        member("reference", &M::reference, Defaulted, WhenSet),
        member("mic_id", &M::mic_id, Defaulted, WhenSet),
        member("identity_state", &M::identity_state, Defaulted, WhenSet),
        member("os_name", &M::os_name, Defaulted, WhenSet),
        member("silent", &M::silent, Defaulted, WhenSet),
        member("zone", &M::zone, Defaulted, WhenSet),
    };
};

template <>
struct Shape<protocol::CalUpdate> {
    static constexpr std::string_view tag = "cal_update";
    static constexpr std::string_view name = "CalUpdate";
    static constexpr auto members = std::tuple{member("curve", &protocol::CalUpdate::curve, Required)};
};

template <>
struct Shape<protocol::Start> {
    static constexpr std::string_view tag = "start";
    static constexpr std::string_view name = "Start";
    static constexpr auto members = std::tuple{member("mode", &protocol::Start::mode, Required)};
};

// The record is a ChannelMap; the message that carries it is SetChannelMap.
template <>
struct Shape<protocol::ChannelMap> {
    using M = protocol::ChannelMap;
    static constexpr std::string_view tag = "set_channel_map";
    static constexpr std::string_view kind_name = "SetChannelMap";
    static constexpr std::string_view name = "ChannelMap";
    static constexpr auto members = std::tuple{
        member("map", &M::map, Required),
        member("reference", &M::reference, Defaulted),
    };
};

template <>
struct Shape<protocol::ChannelMapAck> {
    using M = protocol::ChannelMapAck;
    static constexpr std::string_view tag = "channel_map_ack";
    static constexpr std::string_view name = "ChannelMapAck";
    static constexpr auto members = std::tuple{
        member("channels_mapped", &M::channels_mapped, Required),
        member("fell_back", &M::fell_back, Required),
        member("resolved_mics", &M::resolved_mics, Required),
    };
};

template <>
struct Shape<protocol::Measure> {
    static constexpr std::string_view tag = "measure";
    static constexpr std::string_view name = "Measure";
    static constexpr auto members = std::tuple{member("channels", &protocol::Measure::channels, Defaulted)};
};

template <>
struct Shape<protocol::MeasureAck> {
    using M = protocol::MeasureAck;
    static constexpr std::string_view tag = "measure_ack";
    static constexpr std::string_view name = "MeasureAck";
    static constexpr auto members = std::tuple{
        member("requested", &M::requested, Required),
        member("resolved_mics", &M::resolved_mics, Required),
        member("fell_back", &M::fell_back, Required),
        member("unknown_channels", &M::unknown_channels, Required),
    };
};

template <>
struct Shape<protocol::SetLiveZone> {
    static constexpr std::string_view tag = "set_live_zone";
    static constexpr std::string_view name = "SetLiveZone";
    static constexpr auto members = std::tuple{member("zone", &protocol::SetLiveZone::zone, Defaulted)};
};

template <>
struct Shape<protocol::SetLiveZoneAck> {
    using M = protocol::SetLiveZoneAck;
    static constexpr std::string_view tag = "set_live_zone_ack";
    static constexpr std::string_view name = "SetLiveZoneAck";
    static constexpr auto members = std::tuple{
        member("zone", &M::zone, Optional),
        member("live", &M::live, Required),
        member("muted", &M::muted, Required),
        member("error", &M::error, Defaulted, WhenSet),
    };
};

// A Stop has no members: the object form ignores every other member, the array
// form takes none.
template <>
struct Shape<protocol::Stop> {
    static constexpr std::string_view tag = "stop";
    static constexpr std::string_view name = "Stop";
    static constexpr auto members = std::tuple{};
};

template <>
struct Shape<protocol::OpenFailureFrame> {
    using M = protocol::OpenFailureFrame;
    static constexpr std::string_view name = "OpenFailureFrame";
    static constexpr auto members = std::tuple{
        member("slot", &M::slot, Defaulted, WhenSet),
        member("os_name", &M::os_name, Required),
        member("reason", &M::reason, Required),
    };
};

// ---- the kinds of control message -----------------------------------------------

// A message's name in diagnostic forms: its record's, unless the table names
// the message apart.
template <class Rec>
constexpr std::string_view message_name_of() {
    if constexpr (requires { Shape<Rec>::kind_name; })
        return Shape<Rec>::kind_name;
    else
        return Shape<Rec>::name;
}

template <std::size_t... I>
constexpr auto message_tags(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{
        Shape<std::variant_alternative_t<I, protocol::MessageRecords>>::tag...};
}
template <std::size_t... I>
constexpr auto message_names(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{
        message_name_of<std::variant_alternative_t<I, protocol::MessageRecords>>()...};
}
constexpr auto kMessageIndices = std::make_index_sequence<std::variant_size_v<protocol::MessageRecords>>{};
// The wire tags ("hello", "set_channel_map", ...) and names ("Hello",
// "SetChannelMap", ...) of the kinds, in MessageKind order.
inline constexpr auto kMessageTags = message_tags(kMessageIndices);
inline constexpr auto kMessageNames = message_names(kMessageIndices);

// ---- the value types of the control messages ------------------------------------

template <>
struct Leaf<protocol::StartMode> {
    static Status read(const strict_json::Value& v, protocol::StartMode& out) {
        CVSB_TRY(out, protocol::deserialize_start_mode(v));
        return {};
    }
    static void write(protocol::StartMode v, std::string& out) {
        out += strict_json::quoted(protocol::start_mode_wire_name(v));
    }
    static void show(protocol::StartMode v, std::string& out) { protocol::fmt_start_mode(v, out); }
};

template <>
struct Leaf<protocol::MeasureChannels> {
    static Status read(const strict_json::Value& v, protocol::MeasureChannels& out) {
        CVSB_TRY(out, protocol::deserialize_measure_channels(v));
        return {};
    }
    static void write(const protocol::MeasureChannels& v, std::string& out) {
        protocol::serialize_measure_channels(v, out);
    }
    static void show(const protocol::MeasureChannels& v, std::string& out) { protocol::fmt_measure_channels(v, out); }
};

// ---- the sidecar record ---------------------------------------------------------

// The sidecar's 32-bit floats go out widened to 64 bits, in the shortest
// digits of that widening (0.1f as 0.10000000149011612, -120 as -120.0), as
// the portal has always read them; NaN and infinities as null.
void write_widened_float(float v, std::string& out);

// A row's form: the floats in its lists and optionals.
struct Widened {
    static void write(float v, std::string& out) { write_widened_float(v, out); }
};

// A row's form: one-byte flags written as JSON booleans.
struct FlagBytes {
    static void write(std::uint8_t v, std::string& out) { out += v != 0 ? "true" : "false"; }
};

// The sidecar's members stand in ascending byte order of their keys, and
// "type" comes after them all.
template <>
struct Shape<protocol::SidecarSnapshot> {
    using M = protocol::SidecarSnapshot;
    static constexpr std::string_view tag = "sidecar_frame";
    static constexpr std::string_view name = "SidecarSnapshot";
    static constexpr auto members = std::tuple{
        member("active_mics", &M::active_mics, Optional, WhenSet),
        member("active_mics_12th", &M::active_mics_12th, Optional, WhenSet),
        member("arrival", &M::arrival, Optional, WhenSet),
        member<Widened>("bin_hz", &M::bin_hz, Optional, WhenSet),
        member("capture_timestamp_ns", &M::capture_timestamp_ns, Required),
        member<Widened>("coherence", &M::coherence, Required),
        member("fft_size", &M::fft_size, Optional, WhenSet),
        member("n_channels", &M::n_channels, Required),
        member("outliers", &M::outliers, Required),
        member("participant_counts", &M::participant_counts, Required),
        member<Widened>("per_band_12th_avg", &M::per_band_12th_avg, Optional, WhenSet),
        member<Widened>("per_band_avg", &M::per_band_avg, Required),
        member<Widened>("per_mic_bands", &M::per_mic_bands, Required),
        member<Widened>("per_mic_bands_12th", &M::per_mic_bands_12th, Optional, WhenSet),
        member("sample_rate", &M::sample_rate, Required),
        member("seq", &M::seq, Required),
        member("transient", &M::transient, Required),
    };
};

template <>
struct Shape<protocol::TransientSnapshot> {
    using M = protocol::TransientSnapshot;
    static constexpr std::string_view name = "TransientSnapshot";
    static constexpr auto members = std::tuple{
        member<FlagBytes>("clip", &M::clip, Required),
        member("clip_events", &M::clip_events, Required),
        member<Widened>("crest_db", &M::crest_db, Required),
        member<Widened>("peak_dbfs", &M::peak_dbfs, Required),
        member("pop_events", &M::pop_events, Required),
        member<Widened>("st_rms_dbfs", &M::st_rms_dbfs, Required),
    };
};

template <>
struct Shape<protocol::SidecarArrival> {
    using M = protocol::SidecarArrival;
    static constexpr std::string_view name = "SidecarArrival";
    static constexpr auto members = std::tuple{
        member("channel_arrival_ns", &M::channel_arrival_ns, Required),
        member("method", &M::method, Required),
        member("overflow_events", &M::overflow_events, Required),
        member("sample_counter", &M::sample_counter, Required),
        member("seq", &M::seq, Required),
    };
};

// Whether the table's keys stand in ascending byte order.
template <class Rec>
constexpr bool keys_ascending() {
    return std::apply(
        [](const auto&... row) {
            const std::array<std::string_view, sizeof...(row)> keys{row.name...};
            for (std::size_t i = 1; i < keys.size(); ++i)
                if (!(keys[i - 1] < keys[i])) return false;
            return true;
        },
        Shape<Rec>::members);
}
static_assert(keys_ascending<protocol::SidecarSnapshot>() && keys_ascending<protocol::TransientSnapshot>() &&
              keys_ascending<protocol::SidecarArrival>());
static_assert(std::get<std::tuple_size_v<decltype(Shape<protocol::SidecarSnapshot>::members)> - 1>(
                  Shape<protocol::SidecarSnapshot>::members)
                  .name < "type");

}  // namespace cvsb::util::fields
