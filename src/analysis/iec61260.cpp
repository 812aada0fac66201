/*
 * Turns magnitude spectra on the fixed bin grid into band levels: band_bins maps a centre and edge
 * factor to a bin range, band_level root-sum-squares the finite magnitudes in a range and converts
 * to dB, and band_levels computes the same result four spectra at a time. Third-octave ranges are
 * built once and reused by the level and participant-count functions.
 */
#include "analysis/iec61260.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "analysis/average.hpp"

namespace cvsb::analysis {

// Example: centre 1000 Hz, edge 1.122462: 890.90 / 2.9296875 ≈ 304.1 gives 304, and 1122.46 /
// 2.9296875 ≈ 383.1 gives 383. The low end never goes below bin 1, so bin 0 is never included.
BinRange band_bins(float centre, float edge_factor) {
    const float lo_f = (centre / edge_factor) / util::BIN_HZ;
    const float hi_f = (centre * edge_factor) / util::BIN_HZ;
    long lo = std::lround(lo_f);
    long hi = std::lround(hi_f);
    lo = std::max(lo, 1L);
    hi = std::clamp(hi, 1L, static_cast<long>(util::N_BINS - 1));
    return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

namespace {

float level_of(float sum, bool any) {
    // With no finite bin, or a sum below MAG_FLOOR, the band takes MAG_FLOOR; the dB value is then
    // held at LEVEL_FLOOR_DB or above.
    const float band = any ? std::max(std::sqrt(sum), MAG_FLOOR) : MAG_FLOOR;
    return std::max(20.0f * std::log10(band), LEVEL_FLOOR_DB);
}

// Adds m² for a finite m; adding +0 for another leaves the sum exactly as it was
// (it starts at +0 and never turns negative), so no branch is needed.
inline void accumulate(float m, float& sum, bool& any) {
    const bool finite = m - m == 0.0f;  // 0 exactly for a finite m, NaN otherwise
    sum += finite ? m * m : 0.0f;
    any |= finite;
}

}  // namespace

float band_level(std::span<const float> magnitudes, BinRange range) {
    float sum = 0.0f;
    bool any = false;
    // The end is clamped to the span, so a short span shortens the range and never reads past its
    // end.
    const std::size_t hi = std::min(range.hi + 1, magnitudes.size());
    for (std::size_t k = range.lo; k < hi; ++k) accumulate(magnitudes[k], sum, any);
    return level_of(sum, any);
}

void band_levels(std::span<const float* const> spectra, std::span<const BinRange> ranges, std::span<float> out) {
    // Four spectra in the four lanes of one vector: each lane is one spectrum's own
    // sum, still over ascending bins, so every result is band_level's.
    using F4 = float __attribute__((vector_size(16)));
    using I4 = std::int32_t __attribute__((vector_size(16)));
    const std::size_t nb = ranges.size();
    std::size_t s = 0;
    for (; s + 4 <= spectra.size(); s += 4) {
        const float* const m0 = spectra[s];
        const float* const m1 = spectra[s + 1];
        const float* const m2 = spectra[s + 2];
        const float* const m3 = spectra[s + 3];
        for (std::size_t b = 0; b < nb; ++b) {
            F4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
            I4 any = {0, 0, 0, 0};
            // Each spectrum pointer must give at least N_BINS readable floats.
            const std::size_t hi = std::min(ranges[b].hi + 1, util::N_BINS);
            for (std::size_t k = ranges[b].lo; k < hi; ++k) {
                const F4 m = {m0[k], m1[k], m2[k], m3[k]};
                // A vector comparison gives all-ones lanes for true and zero for false; ANDing the
                // square's bits with it adds +0 for a non-finite lane, as the scalar accumulate
                // does.
                const I4 finite = (m - m) == 0.0f;  // all ones for a finite m
                const F4 square = m * m;
                sum += std::bit_cast<F4>(std::bit_cast<I4>(square) & finite);
                any |= finite;
            }
            // Results go row by row: spectrum s, band b at s × nb + b.
            for (std::size_t lane = 0; lane < 4; ++lane) out[(s + lane) * nb + b] = level_of(sum[lane], any[lane] != 0);
        }
    }
    // Spectra left over after the groups of four go through band_level; with 10 spectra, 0 to 7
    // are vectorised and 8 and 9 are not.
    for (; s < spectra.size(); ++s) {
        for (std::size_t b = 0; b < nb; ++b) {
            out[s * nb + b] = band_level(std::span<const float>(spectra[s], util::N_BINS), ranges[b]);
        }
    }
}

const std::array<BinRange, N_THIRD_OCTAVE_BANDS>& third_octave_ranges() {
    static const auto ranges = [] {
        std::array<BinRange, N_THIRD_OCTAVE_BANDS> r{};
        for (std::size_t b = 0; b < N_THIRD_OCTAVE_BANDS; ++b) r[b] = band_bins(THIRD_OCTAVE_CENTRES[b], THIRD_OCTAVE_EDGE);
        return r;
    }();
    return ranges;
}

ThirdOctaveLevels third_octave_levels(std::span<const float> bin_magnitudes) {
    if (bin_magnitudes.size() != util::N_BINS) {
        analysis_assert_failed(fmt::format("bin_magnitudes length {} ≠ N_BINS {}", bin_magnitudes.size(), util::N_BINS));
    }
    ThirdOctaveLevels out{};
    const auto& ranges = third_octave_ranges();
    for (std::size_t b = 0; b < N_THIRD_OCTAVE_BANDS; ++b) out[b] = band_level(bin_magnitudes, ranges[b]);
    return out;
}

void third_octave_levels(std::span<const float* const> spectra, std::span<ThirdOctaveLevels> out) {
    // The arrays must be plain consecutive floats, so `out` can be viewed as one flat span of
    // rows.
    static_assert(sizeof(ThirdOctaveLevels) == N_THIRD_OCTAVE_BANDS * sizeof(float));
    band_levels(spectra, third_octave_ranges(),
                std::span<float>(out.data()->data(), out.size() * N_THIRD_OCTAVE_BANDS));
}

ThirdOctaveCounts band_min_counts(std::span<const std::uint8_t> per_bin) {
    if (per_bin.size() != util::N_BINS) {
        analysis_assert_failed(fmt::format("per_bin length {} ≠ N_BINS {}", per_bin.size(), util::N_BINS));
    }
    ThirdOctaveCounts out{};
    for (std::size_t b = 0; b < N_THIRD_OCTAVE_BANDS; ++b) {
        const auto& r = third_octave_ranges()[b];
        // Starts at the largest uint8 so any bin's count lowers it.
        std::uint8_t least = 255;
        for (std::size_t k = r.lo; k <= r.hi; ++k) least = std::min(least, per_bin[k]);
        out[b] = least;
    }
    return out;
}

}  // namespace cvsb::analysis
