// Twelfth-octave band levels for arrays of separate microphones: a process-wide
// table of 120 centre frequencies from 20 Hz (built once on first use) and the
// level of each band of a magnitude spectrum.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "analysis/iec61260.hpp"
#include "util/audio_grid.hpp"

namespace cvsb::analysis {

inline constexpr std::size_t N_BINS_HIRES = util::N_BINS;  // the same grid as the third octaves

// 20 Hz times 2^(1/12) repeatedly (double precision) while at most 20000 Hz,
// each rounded to 0.01 Hz: 120 centres, 20.00 to 19330.55.
std::vector<float> build_twelfth_octave_centres();

// The shared table, built on first use.
const std::vector<float>& twelfth_octave_centres();

// Input: N_BINS_HIRES magnitudes (a wrong length stops the thread); one level per centre.
std::vector<float> twelfth_octave_levels(std::span<const float> bin_magnitudes);
void twelfth_octave_levels(std::span<const float> bin_magnitudes, std::vector<float>& out);
// The levels of several spectra of N_BINS_HIRES magnitudes, one row of
// twelfth_octave_centres().size() levels per spectrum in `out`.
void twelfth_octave_levels(std::span<const float* const> spectra, std::span<float> out);

// The bin ranges of the twelfth-octave bands, built with the table.
const std::vector<BinRange>& twelfth_octave_ranges();

}  // namespace cvsb::analysis
