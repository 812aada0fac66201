// The members of every record of the control messages, written once: the
// reader (messages.cpp), the writer (messages_writer.cpp) and the diagnostic
// forms (messages_diagnostic.cpp) all walk these tables. A row names the wire
// member, the C++ member, how it is read (strict_json::Presence: an array form
// may leave off only Defaulted members, at its end), when it is written and how
// a log line shows it. Rows stand in declaration order, which is the order on
// the wire, in the array form and in the diagnostic form.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "protocol/messages.hpp"
#include "util/json_reader.hpp"

namespace cvsb::protocol::fields {

using strict_json::Presence;

// When the writer emits a member: always (an absent optional as null), or only
// when it is set (a present optional, a true flag, a non-empty list).
enum class Emit : std::uint8_t { Always, WhenSet };
// How a log line shows a member: its value, or the bare marker [redacted].
enum class Show : std::uint8_t { Value, Redacted };

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Rec, class T>
struct Member {
    std::string_view name;
    T Rec::*member;
    Presence presence;
    Emit emit;
    Show show;
};

template <class Rec, class T>
constexpr Member<Rec, T> member(std::string_view name, T Rec::*m, Presence presence, Emit emit = Emit::Always,
                                Show show = Show::Value) {
    return {name, m, presence, emit, show};
}

constexpr auto Required = Presence::Required;
constexpr auto Optional = Presence::Optional;
constexpr auto Defaulted = Presence::Defaulted;
constexpr auto WhenSet = Emit::WhenSet;

// The record's name (diagnostic forms, "struct <name>" in errors) and members.
template <class Rec>
struct Shape;

template <class T>
concept Record = requires { Shape<T>::name; };

template <>
struct Shape<Hello> {
    static constexpr std::string_view name = "Hello";
    static constexpr auto members = std::tuple{
        member("client_version", &Hello::client_version, Required),
        member("jwt", &Hello::jwt, Required, Emit::Always, Show::Redacted),  // never in a log line
    };
};

template <>
struct Shape<HelloAck> {
    static constexpr std::string_view name = "HelloAck";
    static constexpr auto members = std::tuple{
        member("helper_version", &HelloAck::helper_version, Required),
        member("n_channels", &HelloAck::n_channels, Required),
        member("sample_rate", &HelloAck::sample_rate, Required),
        member("os_family", &HelloAck::os_family, Required),
        member("open_failures", &HelloAck::open_failures, Defaulted, WhenSet),
    };
};

template <>
struct Shape<ChannelIdentityFrame> {
    using F = ChannelIdentityFrame;
    static constexpr std::string_view name = "ChannelIdentityFrame";
    static constexpr auto members = std::tuple{
        member("channel", &F::channel, Required),
        member("device_uid", &F::device_uid, Required),
        member("vendor", &F::vendor, Optional),
        member("product", &F::product, Optional),
        member("serial", &F::serial, Optional),
        member("label", &F::label, Defaulted, WhenSet),
        member("reference", &F::reference, Defaulted, WhenSet),
        member("mic_id", &F::mic_id, Defaulted, WhenSet),
        member("identity_state", &F::identity_state, Defaulted, WhenSet),
        member("os_name", &F::os_name, Defaulted, WhenSet),
        member("silent", &F::silent, Defaulted, WhenSet),
        member("zone", &F::zone, Defaulted, WhenSet),
    };
};

template <>
struct Shape<CalUpdate> {
    static constexpr std::string_view name = "CalUpdate";
    static constexpr auto members = std::tuple{member("curve", &CalUpdate::curve, Required)};
};

template <>
struct Shape<Start> {
    static constexpr std::string_view name = "Start";
    static constexpr auto members = std::tuple{member("mode", &Start::mode, Required)};
};

template <>
struct Shape<ChannelMap> {
    static constexpr std::string_view name = "ChannelMap";
    static constexpr auto members = std::tuple{
        member("map", &ChannelMap::map, Required),
        member("reference", &ChannelMap::reference, Defaulted),
    };
};

template <>
struct Shape<ChannelMapAck> {
    static constexpr std::string_view name = "ChannelMapAck";
    static constexpr auto members = std::tuple{
        member("channels_mapped", &ChannelMapAck::channels_mapped, Required),
        member("fell_back", &ChannelMapAck::fell_back, Required),
        member("resolved_mics", &ChannelMapAck::resolved_mics, Required),
    };
};

template <>
struct Shape<Measure> {
    static constexpr std::string_view name = "Measure";
    static constexpr auto members = std::tuple{member("channels", &Measure::channels, Defaulted)};
};

template <>
struct Shape<MeasureAck> {
    static constexpr std::string_view name = "MeasureAck";
    static constexpr auto members = std::tuple{
        member("requested", &MeasureAck::requested, Required),
        member("resolved_mics", &MeasureAck::resolved_mics, Required),
        member("fell_back", &MeasureAck::fell_back, Required),
        member("unknown_channels", &MeasureAck::unknown_channels, Required),
    };
};

template <>
struct Shape<SetLiveZone> {
    static constexpr std::string_view name = "SetLiveZone";
    static constexpr auto members = std::tuple{member("zone", &SetLiveZone::zone, Defaulted)};
};

template <>
struct Shape<SetLiveZoneAck> {
    static constexpr std::string_view name = "SetLiveZoneAck";
    static constexpr auto members = std::tuple{
        member("zone", &SetLiveZoneAck::zone, Optional),
        member("live", &SetLiveZoneAck::live, Required),
        member("muted", &SetLiveZoneAck::muted, Required),
        member("error", &SetLiveZoneAck::error, Defaulted, WhenSet),
    };
};

// A Stop has no members: the object form ignores every other member, the array
// form takes none.
template <>
struct Shape<Stop> {
    static constexpr std::string_view name = "Stop";
    static constexpr auto members = std::tuple{};
};

template <>
struct Shape<OpenFailureFrame> {
    static constexpr std::string_view name = "OpenFailureFrame";
    static constexpr auto members = std::tuple{
        member("slot", &OpenFailureFrame::slot, Defaulted, WhenSet),
        member("os_name", &OpenFailureFrame::os_name, Required),
        member("reason", &OpenFailureFrame::reason, Required),
    };
};

template <>
struct Shape<audio::CalCurve> {
    using C = audio::CalCurve;
    static constexpr std::string_view name = "CalCurve";
    static constexpr auto members = std::tuple{
        member("channel", &C::channel, Required),
        member("points", &C::points, Required),
        member("device_uid", &C::device_uid, Optional),
        member("vendor", &C::vendor, Optional),
        member("product", &C::product, Optional),
        member("serial", &C::serial, Optional),
    };
};

template <>
struct Shape<audio::CalPoint> {
    static constexpr std::string_view name = "CalPoint";
    static constexpr auto members = std::tuple{
        member("freq_hz", &audio::CalPoint::freq_hz, Required),
        member("db_offset", &audio::CalPoint::db_offset, Required),
    };
};

// Only what can be empty is written when set: an optional, a list or a flag.
template <class Rec, class T>
constexpr bool settable(const Member<Rec, T>& row) {
    return row.emit != Emit::WhenSet || is_optional<T>::value || is_vector<T>::value || std::is_same_v<T, bool>;
}
template <class... Rec>
constexpr bool all_settable() {
    return (std::apply([](const auto&... row) { return (settable(row) && ...); }, Shape<Rec>::members) && ...);
}
static_assert(all_settable<Hello, HelloAck, ChannelIdentityFrame, CalUpdate, Start, ChannelMap, ChannelMapAck, Measure,
                           MeasureAck, SetLiveZone, SetLiveZoneAck, Stop, OpenFailureFrame, audio::CalCurve,
                           audio::CalPoint>());

// Calls f(row) for every row of Rec's table, in order.
template <Record Rec, class F>
constexpr void for_each_member(F&& f) {
    std::apply([&f](const auto&... row) { (f(row), ...); }, Shape<Rec>::members);
}

}  // namespace cvsb::protocol::fields
