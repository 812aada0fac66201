#include "analysis/iec61260.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "analysis/average.hpp"

namespace cvsb::audio {

BinRange band_bins(float centre, float edge_factor) {
    const float lo_f = (centre / edge_factor) / BIN_HZ;
    const float hi_f = (centre * edge_factor) / BIN_HZ;
    long lo = std::lround(lo_f);
    long hi = std::lround(hi_f);
    lo = std::max(lo, 1L);
    hi = std::clamp(hi, 1L, static_cast<long>(N_BINS - 1));
    return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

float band_level(std::span<const float> magnitudes, BinRange range) {
    float sum = 0.0f;
    bool any = false;
    for (std::size_t k = range.lo; k <= range.hi && k < magnitudes.size(); ++k) {
        const float m = magnitudes[k];
        if (!std::isfinite(m)) continue;
        sum += m * m;
        any = true;
    }
    const float band = any ? std::max(std::sqrt(sum), MAG_FLOOR) : MAG_FLOOR;
    return std::max(20.0f * std::log10(band), LEVEL_FLOOR_DB);
}

ThirdOctaveLevels third_octave_levels(std::span<const float> bin_magnitudes) {
    if (bin_magnitudes.size() != N_BINS) {
        analysis_assert_failed(fmt::format("bin_magnitudes length {} ≠ N_BINS {}", bin_magnitudes.size(), N_BINS));
    }
    ThirdOctaveLevels out{};
    for (std::size_t b = 0; b < N_THIRD_OCTAVE_BANDS; ++b) {
        out[b] = band_level(bin_magnitudes, band_bins(THIRD_OCTAVE_CENTRES[b], THIRD_OCTAVE_EDGE));
    }
    return out;
}

ThirdOctaveCounts band_min_counts(std::span<const std::uint8_t> per_bin) {
    if (per_bin.size() != N_BINS) {
        analysis_assert_failed(fmt::format("per_bin length {} ≠ N_BINS {}", per_bin.size(), N_BINS));
    }
    ThirdOctaveCounts out{};
    for (std::size_t b = 0; b < N_THIRD_OCTAVE_BANDS; ++b) {
        auto r = band_bins(THIRD_OCTAVE_CENTRES[b], THIRD_OCTAVE_EDGE);
        std::uint8_t least = 255;
        for (std::size_t k = r.lo; k <= r.hi; ++k) least = std::min(least, per_bin[k]);
        out[b] = least;
    }
    return out;
}

}  // namespace cvsb::audio
