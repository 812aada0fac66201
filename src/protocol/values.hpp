// Small value types carried inside the portal's control messages: the channel
// reference and channel set of a measure request, the start mode, the
// open-failure record of the hello acknowledgement and the channel map request.
// Their JSON readers and writers live in protocol/messages.hpp, beside the
// records' diagnostic forms; the forms of the plain values are declared here.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cvsb::protocol {

// A DSP channel id or a word, exactly as the portal sent it. The integer 3 and
// the text "3" are different values.
struct ChannelRef {
    std::variant<std::int64_t, std::string> value;

    static ChannelRef integer(std::int64_t v) { return ChannelRef{v}; }
    static ChannelRef text(std::string v) { return ChannelRef{std::move(v)}; }
    bool is_int() const { return value.index() == 0; }
    std::int64_t as_int() const { return std::get<0>(value); }
    const std::string& as_text() const { return std::get<1>(value); }
    friend bool operator==(const ChannelRef&, const ChannelRef&) = default;
};

// The channel set of a measure request: a list of references or a single one.
struct MeasureChannels {
    std::variant<std::vector<ChannelRef>, ChannelRef> value;

    static MeasureChannels list(std::vector<ChannelRef> items) { return MeasureChannels{std::move(items)}; }
    static MeasureChannels single(ChannelRef r) { return MeasureChannels{std::move(r)}; }
    bool is_list() const { return value.index() == 0; }
    const std::vector<ChannelRef>& as_list() const { return std::get<0>(value); }
    const ChannelRef& as_single() const { return std::get<1>(value); }
    friend bool operator==(const MeasureChannels&, const MeasureChannels&) = default;
};

// Single(Text "all"): what a measure request without channels asks for.
MeasureChannels default_measure_channels();

enum class StartMode : std::uint8_t { HybridLight = 0, SynthesizedAverage = 1 };

// Each mode's wire name and diagnostic name, in the order of StartMode.
struct StartModeNames {
    std::string_view wire;
    std::string_view shown;
};
inline constexpr std::array<StartModeNames, 2> kStartModes = {{
    {"hybrid_light", "HybridLight"},
    {"synthesized_average", "SynthesizedAverage"},
}};

// "hybrid_light" / "synthesized_average".
std::string_view start_mode_wire_name(StartMode mode);

// One array slot or device the capture failed to open.
struct OpenFailureFrame {
    std::optional<std::uint8_t> slot;
    std::string os_name;
    std::string reason;
    friend bool operator==(const OpenFailureFrame&, const OpenFailureFrame&) = default;
};

// The portal's channel map request: DSP channel id (as text) to helper channel
// indices. std::map over std::string keeps the keys in ascending byte order.
struct ChannelMap {
    std::map<std::string, std::vector<std::uint32_t>> map;
    std::optional<std::vector<std::uint32_t>> reference;
    friend bool operator==(const ChannelMap&, const ChannelMap&) = default;
};

// Diagnostic forms: append the value's one-line form to `out`.
void fmt_text(std::string_view text, std::string& out);
void fmt_channel_ref(const ChannelRef& r, std::string& out);
void fmt_measure_channels(const MeasureChannels& m, std::string& out);
void fmt_start_mode(StartMode mode, std::string& out);

}  // namespace cvsb::protocol
