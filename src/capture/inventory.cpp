#include "capture/inventory.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "capture/records.hpp"
#include "log/logging.hpp"
#include "platform/audio_host_shared.hpp"
#include "platform/audio_settings.hpp"

namespace cvsb::capture {
namespace {

constexpr std::string_view kInventoryTarget = "corvella_sonobridge::audio::capture";
constexpr const char* kUnknownName = "<unknown>";

using platform::AudioDevice;
using platform::AudioHost;

}  // namespace

std::string device_name_or_unknown(const AudioDevice& device) {
    auto name = device.name();
    return name ? std::move(name).value() : std::string(kUnknownName);
}

bool device_has_input_configs(const AudioDevice& device) {
    auto configs = device.supported_input_configs();
    return configs && !configs->empty();
}

std::vector<std::unique_ptr<AudioDevice>> collect_devices_with_configs(std::vector<std::unique_ptr<AudioDevice>> devices) {
    std::vector<std::unique_ptr<AudioDevice>> out;
    for (auto& d : devices) {
        if (device_has_input_configs(*d)) out.push_back(std::move(d));
    }
    return out;
}

Error err_unsupported_config(std::string_view name, std::uint16_t channels, std::uint32_t sample_rate) {
    return Error(fmt::format("device {} doesn't support {}ch @ {} Hz F32", name, channels, sample_rate));
}

namespace {

// "2 s", "1.5 s", "300 ms".
std::string duration_text(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(d + microseconds(500)).count();
    if (ms < 1000) return fmt::format("{} ms", ms);
    const auto tenths = (ms + 50) / 100;
    return tenths % 10 == 0 ? fmt::format("{} s", tenths / 10) : fmt::format("{}.{} s", tenths / 10, tenths % 10);
}

// The rate of the first range that has float samples enough but not at
// `sample_rate` ("44100 Hz", "8000–44100 Hz"), or none.
std::optional<std::string> other_rate_of(const std::vector<platform::ConfigRange>& ranges,
                                         std::uint16_t min_channels, std::uint32_t sample_rate) {
    for (const auto& r : ranges) {
        if (r.channels < min_channels || r.format != platform::SampleFormat::F32) continue;
        if (r.min_sample_rate <= sample_rate && r.max_sample_rate >= sample_rate) continue;
        if (r.min_sample_rate == r.max_sample_rate) return fmt::format("{} Hz", r.min_sample_rate);
        return fmt::format("{}–{} Hz", r.min_sample_rate, r.max_sample_rate);
    }
    return std::nullopt;
}

}  // namespace

bool blocks_too_long(std::chrono::nanoseconds block) { return block > kLongestDeliveryBlock; }

Error err_long_blocks(std::string_view name, std::chrono::nanoseconds block) {
    return Error(fmt::format("device {} delivers its samples in {} blocks; the live analysis needs them at least every {}",
                             name, duration_text(block), duration_text(kLongestDeliveryBlock)));
}

Error err_no_input_device_named(std::string_view name) { return Error("no input device named " + logging::quote_text(name)); }

Result<platform::StreamConfig> find_f32_input_config(const AudioDevice& device, std::uint16_t min_channels,
                                                     std::uint32_t sample_rate) {
    const std::string name = device_name_or_unknown(device);
    CVSB_TRY(const auto ranges, device.supported_input_configs().context("query configs for " + name));
    std::optional<std::chrono::nanoseconds> long_blocks;  // all else fits, but its blocks are too long
    for (const auto& r : ranges) {
        if (r.channels < min_channels || r.format != platform::SampleFormat::F32) continue;
        if (r.min_sample_rate <= sample_rate && r.max_sample_rate >= sample_rate) {
            const auto block = r.buffer_size ? platform::frames_to_ns(r.buffer_size->min, sample_rate)
                                             : std::chrono::nanoseconds(0);
            if (blocks_too_long(block)) {
                long_blocks = block;
                continue;
            }
            return platform::StreamConfig{r.channels, sample_rate, r.buffer_size, platform::SampleFormat::F32};
        }
    }
    if (long_blocks) return err_long_blocks(name, *long_blocks);
    Error unsupported = err_unsupported_config(name, min_channels, sample_rate);
    // Only its rate is wrong: wherever the reason is shown (the device list, a
    // failed open in the window and the log), it says the rate it runs at and
    // how the user sets it on this system.
    const auto other_rate = other_rate_of(ranges, min_channels, sample_rate);
    if (!other_rate) return unsupported;
    std::string text = unsupported.message() + " — it runs at " + *other_rate;
    const std::string fix = platform::input_rate_fix(sample_rate, device.sound_server());
    if (!fix.empty()) text += "; " + fix;
    return Error(std::move(text));
}

Result<std::unique_ptr<AudioDevice>> find_input_device_by_name(AudioHost& host, std::string_view name) {
    CVSB_TRY(auto found, find_input_devices_by_name(host, {std::string(name)}));
    return std::move(found.front());
}

Result<std::vector<std::unique_ptr<AudioDevice>>> find_input_devices_by_name(AudioHost& host,
                                                                            const std::vector<std::string>& names) {
    CVSB_TRY(auto listed, host.input_devices());
    std::vector<std::unique_ptr<AudioDevice>> found(names.size());
    for (auto& d : listed) {
        if (!device_has_input_configs(*d)) continue;
        const auto n = d->name();
        if (!n) continue;
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (found[k] || names[k] != *n) continue;
            found[k] = std::move(d);
            break;
        }
    }
    return found;
}

std::vector<InputDeviceInfo> list_input_devices(AudioHost& host, std::uint32_t sample_rate) {
    auto listed = host.input_devices();
    if (!listed) {
        logging::warn(kInventoryTarget, "input-device enumeration failed",
                      {logging::display("error", listed.error().chain_text())});
        return {};
    }
    std::vector<InputDeviceInfo> rows;
    for (const auto& d : collect_devices_with_configs(std::move(listed).value())) {
        InputDeviceInfo row;
        row.name = device_name_or_unknown(*d);
        const auto ranges = d->supported_input_configs();
        if (ranges) {
            for (const auto& r : *ranges) {
                if (r.format != platform::SampleFormat::F32) continue;
                if (r.min_sample_rate <= sample_rate && r.max_sample_rate >= sample_rate) {
                    row.max_channels = std::max(row.max_channels, r.channels);
                }
            }
        }
        auto probe = find_f32_input_config(*d, 1, sample_rate);
        if (probe) {
            row.usable = true;
        } else {
            row.probe_error = probe.error().chain_text();
            if (ranges) row.runs_at = other_rate_of(*ranges, 1, sample_rate);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace cvsb::capture
