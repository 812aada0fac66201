// Picking the input that carries the microphone on a device that delivers several
// interleaved channels: energy per input over listening windows of at least half a
// second; the loudest input is followed, and the choice locks once it carries signal
// (mean square of at least 1e-8, -80 dBFS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace cvsb::capture {

inline constexpr std::uint64_t kPickWindowFrames = 24000;
inline constexpr double kPickLockMeanSquare = 1e-8;

struct LoudestInputPicker {
    explicit LoudestInputPicker(std::uint16_t native_channels)
        : energy(native_channels > 0 ? native_channels : 1, 0.0),
          channels(native_channels > 0 ? native_channels : 1) {}

    std::vector<double> energy;  // sum of squares per input in this window
    std::uint16_t channels;
    std::uint64_t frames_seen = 0;
    std::uint16_t selected = 0;
    bool locked = false;

    // Accumulates one interleaved block (whole frames only) and updates the pick.
    // Allocates nothing; does nothing once locked or with fewer than 2 inputs.
    void observe(std::span<const float> block);
};

}  // namespace cvsb::capture
