// The portal's control messages (HandshakeMessage): one JSON object per text
// frame, tagged by its member "type". Offers the strict reader
// (read_handshake_message, also accepting the array form), the compact
// writer (serialize_handshake_message), the readers of the nested value types,
// and the one-line diagnostic forms used in log fields (a Hello's token is
// always shown as [redacted]).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "registry/cal.hpp"
#include "protocol/values.hpp"
#include "util/error.hpp"

namespace cvsb::util::strict_json {
struct Value;
}

namespace cvsb::protocol {

struct Hello {
    std::string client_version;
    std::string jwt;
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct HelloAck {
    std::string helper_version;
    std::uint8_t n_channels = 0;
    std::uint32_t sample_rate = 0;
    std::string os_family;
    std::vector<OpenFailureFrame> open_failures;
    friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

struct ChannelIdentityFrame {
    std::uint8_t channel = 0;
    std::string device_uid;
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    std::optional<std::string> serial;
    std::optional<std::string> label;
    bool reference = false;
    std::optional<std::string> mic_id;
    std::optional<std::string> identity_state;
    std::optional<std::string> os_name;
    bool silent = false;
    std::optional<std::string> zone;
    friend bool operator==(const ChannelIdentityFrame&, const ChannelIdentityFrame&) = default;
};

struct CalUpdate {
    registry::CalCurve curve;
    friend bool operator==(const CalUpdate&, const CalUpdate&) = default;
};

struct Start {
    StartMode mode = StartMode::HybridLight;
    friend bool operator==(const Start&, const Start&) = default;
};

// SetChannelMap carries a ChannelMap (values.hpp).

struct ChannelMapAck {
    std::uint64_t channels_mapped = 0;
    bool fell_back = false;
    std::vector<std::uint8_t> resolved_mics;
    friend bool operator==(const ChannelMapAck&, const ChannelMapAck&) = default;
};

struct Measure {
    MeasureChannels channels = default_measure_channels();
    friend bool operator==(const Measure&, const Measure&) = default;
};

struct MeasureAck {
    std::vector<std::int64_t> requested;
    std::vector<std::uint8_t> resolved_mics;
    bool fell_back = false;
    std::vector<std::int64_t> unknown_channels;
    friend bool operator==(const MeasureAck&, const MeasureAck&) = default;
};

struct SetLiveZone {
    std::optional<std::string> zone;
    friend bool operator==(const SetLiveZone&, const SetLiveZone&) = default;
};

struct SetLiveZoneAck {
    std::optional<std::string> zone;
    std::vector<std::uint8_t> live;
    std::vector<std::uint8_t> muted;
    std::optional<std::string> error;
    friend bool operator==(const SetLiveZoneAck&, const SetLiveZoneAck&) = default;
};

struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
};

// Every control message, one record each. This list is the list of kinds:
// a kind is the place of its record here, and its wire tag and name stand in
// the record's table (protocol/message_fields.hpp).
using MessageRecords = std::variant<Hello, HelloAck, ChannelIdentityFrame, CalUpdate, Start, ChannelMap, ChannelMapAck,
                                    Measure, MeasureAck, SetLiveZone, SetLiveZoneAck, Stop>;

struct HandshakeMessage {
    MessageRecords value;
    friend bool operator==(const HandshakeMessage&, const HandshakeMessage&) = default;
};

// A message's kind: the place of its record among the records, named by the
// record itself (kind_of<Measure>, kind_of<ChannelMap> for SetChannelMap).
enum class MessageKind : std::uint8_t {};

// The place of Rec among the records.
template <class Rec, std::size_t I = 0>
constexpr MessageKind message_index() {
    static_assert(I < std::variant_size_v<MessageRecords>, "not a control message");
    if constexpr (std::is_same_v<std::variant_alternative_t<I, MessageRecords>, Rec>)
        return static_cast<MessageKind>(I);
    else
        return message_index<Rec, I + 1>();
}

template <class Rec>
inline constexpr MessageKind kind_of = message_index<Rec>();

inline MessageKind message_kind(const HandshakeMessage& m) { return static_cast<MessageKind>(m.value.index()); }
// The wire tag ("hello", "set_channel_map", ...).
std::string_view message_tag(MessageKind kind);
// The variant name ("Hello", "SetChannelMap", ...).
std::string_view message_name(MessageKind kind);

// Reads one text frame; "-0" counts as the integer 0. Errors end in " at line L
// column C"; anything shaped like a token that they would quote reads [redacted].
// For a refused frame it also gives the kind it names: when the text is one
// JSON value, an object whose last "type" is a string naming a tag once trimmed
// of white space and with its ASCII letters lower-cased (" MEASURE " names
// Measure). A message read names its own kind.
struct ReadMessage {
    Result<HandshakeMessage> message;
    std::optional<MessageKind> named;
};
ReadMessage read_handshake_message(std::string_view text);

// The compact JSON text of one frame (members in declaration order, no white space).
std::string serialize_handshake_message(const HandshakeMessage& message);

// Readers of the nested values from an already parsed JSON value. The message
// reader places their errors at the end of the message.
Result<ChannelRef> deserialize_channel_ref(const util::strict_json::Value& v);
Result<MeasureChannels> deserialize_measure_channels(const util::strict_json::Value& v);
Result<StartMode> deserialize_start_mode(const util::strict_json::Value& v);

// Writers of the nested values (compact JSON appended to `out`).
void serialize_channel_ref(const ChannelRef& r, std::string& out);
void serialize_measure_channels(const MeasureChannels& m, std::string& out);

// Diagnostic forms.
void fmt_handshake_message(const HandshakeMessage& m, std::string& out);
std::string diagnostic_form(const HandshakeMessage& m);

}  // namespace cvsb::protocol
