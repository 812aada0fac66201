/*
 * Builds, once per process, the twelfth-octave centre table and each band's bin range, and
 * computes band levels from magnitude spectra with the shared band_level and band_levels. The
 * table is created behind call_once and never freed, so every caller reads the same centres and
 * ranges.
 */
#include "analysis/hires.hpp"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "analysis/average.hpp"
#include "analysis/iec61260.hpp"

namespace cvsb::analysis {

std::vector<float> build_twelfth_octave_centres() {
    std::vector<float> centres;
    centres.reserve(124);
    double a = 20.0;
    // Repeated multiplication, not powers: the table is defined by this walk.
    while (a <= 20000.0) {
        // Rounded to 0.01 Hz: 20 × 1.0594630943592953 = 21.18926… becomes 21.19, while the
        // unrounded value feeds the next step.
        centres.push_back(static_cast<float>(std::round(a * 100.0) / 100.0));
        a *= 1.0594630943592953;
    }
    return centres;
}

namespace {

struct TwelfthOctaveTable {
    std::vector<float> centres;
    std::vector<BinRange> ranges;
};

const TwelfthOctaveTable& table() {
    // Never destroyed: the detached pipeline thread may still read it while the
    // process runs its exit-time destructors.
    static std::once_flag twelfth_octave_centres_once;
    static const TwelfthOctaveTable* t = nullptr;
    // call_once runs the build a single time; concurrent first callers wait until `t` is set.
    std::call_once(twelfth_octave_centres_once, [] {
        auto* made = new TwelfthOctaveTable{build_twelfth_octave_centres(), {}};
        // Each band spans centre / 2^(1/24) to centre × 2^(1/24), a twelfth of an octave wide.
        for (float c : made->centres) made->ranges.push_back(band_bins(c, TWELFTH_OCTAVE_EDGE));
        t = made;
    });
    return *t;
}

}  // namespace

const std::vector<float>& twelfth_octave_centres() { return table().centres; }
const std::vector<BinRange>& twelfth_octave_ranges() { return table().ranges; }

void twelfth_octave_levels(std::span<const float> bin_magnitudes, std::vector<float>& out) {
    if (bin_magnitudes.size() != N_BINS_HIRES) {
        analysis_assert_failed(
            fmt::format("bin_magnitudes length {} ≠ N_BINS_HIRES {}", bin_magnitudes.size(), N_BINS_HIRES));
    }
    const auto& ranges = twelfth_octave_ranges();
    // `out` is resized, not rebuilt, so a caller reusing the same vector avoids a new allocation
    // per call.
    out.resize(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) out[i] = band_level(bin_magnitudes, ranges[i]);
}

std::vector<float> twelfth_octave_levels(std::span<const float> bin_magnitudes) {
    std::vector<float> out;
    twelfth_octave_levels(bin_magnitudes, out);
    return out;
}

void twelfth_octave_levels(std::span<const float* const> spectra, std::span<float> out) {
    // band_levels reads N_BINS values per spectrum pointer, whatever the size of the spectrum.
    band_levels(spectra, twelfth_octave_ranges(), out);
}

}  // namespace cvsb::analysis
