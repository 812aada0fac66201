// The fixed grid every layer shares: capture at 48000 Hz, spectra of 16384
// points, so 8193 bins of 2.9296875 Hz (bin i at i * 48000 / 16384 Hz).
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvsb::util {

inline constexpr std::uint32_t kCaptureSampleRate = 48000;
inline constexpr std::size_t FFT_SIZE = 16384;
inline constexpr std::size_t N_BINS = FFT_SIZE / 2 + 1;
inline constexpr float BIN_HZ = static_cast<float>(kCaptureSampleRate) / static_cast<float>(FFT_SIZE);
static_assert(N_BINS == 8193 && BIN_HZ == 2.9296875f);

}  // namespace cvsb::util
