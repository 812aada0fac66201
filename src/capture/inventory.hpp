// The input-device inventory: which input devices the audio host offers, what
// each is called and whether it can deliver 32-bit float at a rate; the rule by
// which every stream opener picks a configuration; the lookup of a device by name.
// Taken afresh on every call and kept nowhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_host.hpp"
#include "util/error.hpp"

namespace cvsb::capture {

struct InputDeviceInfo {
    std::string name;                        // "<unknown>" when unreadable
    std::optional<std::string> probe_error;  // the one-channel probe's error chain
    std::uint16_t max_channels = 0;          // largest F32 channel count at the rate
    bool usable = false;                     // probe succeeded
    // Not usable only for its rate: the rate it runs at ("44100 Hz").
    std::optional<std::string> runs_at{};

    bool operator==(const InputDeviceInfo&) const = default;
};

// A fresh inventory; never fails (an enumeration failure is logged and gives none).
std::vector<InputDeviceInfo> list_input_devices(platform::AudioHost& host, std::uint32_t sample_rate);

// True when the device lists at least one input configuration range.
bool device_has_input_configs(const platform::AudioDevice& device);
std::vector<std::unique_ptr<platform::AudioDevice>> collect_devices_with_configs(
    std::vector<std::unique_ptr<platform::AudioDevice>> devices);

// The first F32 range with at least `min_channels` channels whose rates cover
// `sample_rate` and whose blocks are not longer than kLongestDeliveryBlock; the
// chosen configuration keeps that range's channel count.
Result<platform::StreamConfig> find_f32_input_config(const platform::AudioDevice& device,
                                                     std::uint16_t min_channels, std::uint32_t sample_rate);

// The device's name, or "<unknown>" when it cannot be read.
std::string device_name_or_unknown(const platform::AudioDevice& device);

// A fresh enumeration's first device with input configurations whose name equals
// `name` byte for byte; nullptr on a miss.
Result<std::unique_ptr<platform::AudioDevice>> find_input_device_by_name(platform::AudioHost& host,
                                                                        std::string_view name);
// The same for each of `names` (distinct) from one enumeration, in the order of
// `names`: an audio service slow to answer is asked once, not once per device.
Result<std::vector<std::unique_ptr<platform::AudioDevice>>> find_input_devices_by_name(
    platform::AudioHost& host, const std::vector<std::string>& names);

Error err_no_input_device_named(std::string_view name);
Error err_unsupported_config(std::string_view name, std::uint16_t channels, std::uint32_t sample_rate);
// "device {name} delivers its samples in {2 s} blocks; …": why a source whose
// blocks last `block` is not usable.
Error err_long_blocks(std::string_view name, std::chrono::nanoseconds block);
// Whether blocks that last this long are too long for the analysis.
bool blocks_too_long(std::chrono::nanoseconds block);

}  // namespace cvsb::capture
