// Band levels on the fixed 2.9296875 Hz bin grid: the 31 third-octave bands
// (nominal IEC 61260 centres 20 Hz to 20 kHz), the bin range of a band, the level
// of a band (root-sum-square in dB, floor -120, non-finite bins skipped) and the
// per-band participant counts of a power average.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace cvsb::analysis {

inline constexpr std::size_t N_THIRD_OCTAVE_BANDS = 31;
inline constexpr float LEVEL_FLOOR_DB = -120.0f;
inline constexpr float THIRD_OCTAVE_EDGE = 1.122462f;    // 2^(1/6)
inline constexpr float TWELFTH_OCTAVE_EDGE = 1.0293022f; // 2^(1/24)

inline constexpr std::array<float, N_THIRD_OCTAVE_BANDS> THIRD_OCTAVE_CENTRES = {
    20,   25,   31.5f, 40,   50,   63,   80,   100,  125,  160,   200,   250,   315,   400,   500,  630,
    800,  1000, 1250,  1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};

struct BinRange {
    std::size_t lo = 1;
    std::size_t hi = 1;  // inclusive
};

// Bins from round((f / r) / bin) to round((f * r) / bin), clamped to 1..8192.
BinRange band_bins(float centre, float edge_factor);

// 20·log10 of the root-sum-square of the finite magnitudes in the range, floor -120.
float band_level(std::span<const float> magnitudes, BinRange range);

// band_level of every range for several spectra of N_BINS magnitudes at once:
// out[s * ranges.size() + b] is band b of spectra[s], computed exactly as
// band_level does (each sum over ascending bins); spectra run side by side so
// their sums do not wait on one another.
void band_levels(std::span<const float* const> spectra, std::span<const BinRange> ranges, std::span<float> out);

// The bin ranges of the third-octave bands, computed once.
const std::array<BinRange, N_THIRD_OCTAVE_BANDS>& third_octave_ranges();

using ThirdOctaveLevels = std::array<float, N_THIRD_OCTAVE_BANDS>;
using ThirdOctaveCounts = std::array<std::uint8_t, N_THIRD_OCTAVE_BANDS>;

// Input: N_BINS magnitudes (a wrong length stops the thread).
ThirdOctaveLevels third_octave_levels(std::span<const float> bin_magnitudes);
// The levels of several spectra of N_BINS magnitudes; out[s] for spectra[s].
void third_octave_levels(std::span<const float* const> spectra, std::span<ThirdOctaveLevels> out);
// Input: N_BINS per-bin counts; per band the smallest count over its bins.
ThirdOctaveCounts band_min_counts(std::span<const std::uint8_t> per_bin);

}  // namespace cvsb::analysis
