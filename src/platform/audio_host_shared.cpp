#include "platform/audio_host_shared.hpp"

namespace cvsb::platform {

std::chrono::nanoseconds frames_to_ns(std::uint64_t frames, std::uint32_t rate) {
    if (rate == 0) return std::chrono::nanoseconds(0);
    // Whole seconds apart, so a long count never overflows.
    const std::uint64_t secs = frames / rate;
    const std::uint64_t rest = frames % rate;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1'000'000'000ULL + rest * 1'000'000'000ULL / rate));
}

std::vector<ConfigRange> own_format_configs(std::uint16_t channels, std::uint32_t rate) {
    if (channels == 0 || rate == 0) return {};
    return {ConfigRange{channels, rate, rate, std::nullopt, SampleFormat::F32}};
}

}  // namespace cvsb::platform
