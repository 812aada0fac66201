// The spectrum step and the spatial power average shared by both analysis
// workers: the Hann analysis window, the 16384-point transform (plan made once
// per worker), the calibration gains applied to a channel spectrum, and the
// root-mean-power average over the active channels with per-bin counts.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "registry/cal.hpp"
#include "util/audio_grid.hpp"

namespace cvsb::analysis {

inline constexpr float MAG_FLOOR = 1e-20f;

using Spectrum = std::vector<std::complex<float>>;  // N_BINS values; NaN = no data

// Symmetric Hann window of FFT_SIZE coefficients (denominator FFT_SIZE - 1).
std::vector<float> build_analysis_window();

// A forward transform of FFT_SIZE real-input points with its own aligned buffers.
// Made once per worker; planning takes a process-wide lock and never measures.
class SpectrumPlan {
public:
    SpectrumPlan();
    ~SpectrumPlan();
    SpectrumPlan(const SpectrumPlan&) = delete;
    SpectrumPlan& operator=(const SpectrumPlan&) = delete;

    // Transforms the windowed frame; returns bins 0..N_BINS-1 of the unnormalised
    // forward transform (exponent sign negative). Valid until the next call.
    const std::complex<float>* transform(const float* newest, const float* window);

private:
    void* plan_ = nullptr;
    float* in_ = nullptr;
    void* out_ = nullptr;
};

// Windows the FFT_SIZE samples at `newest`, transforms them and applies the
// calibration gains (an empty span = no calibration) to bins below
// min(gains.size(), N_BINS). `out` is resized to N_BINS.
void compute_channel_spectrum(const float* newest, std::span<const float> window, SpectrumPlan& plan,
                              std::span<const float> gains, Spectrum& out);

// Marks a channel without data in this analysis.
void fill_nan_spectrum(Spectrum& out);

struct PowerAverage {
    std::vector<float> magnitudes;            // N_BINS, each >= MAG_FLOOR
    std::vector<std::uint8_t> counts;         // N_BINS, finite contributions (saturating)
    std::vector<std::uint8_t> contributors;   // averaged channels with a finite bin
};

// Root of the mean power per bin over the channels whose mask flag is 1 (indices
// beyond the mask count as included); when no flag is 1, over every channel.
// Non-finite values are skipped. `out` keeps its capacity between calls.
void power_average(const std::vector<Spectrum>& spectra, std::span<const std::uint8_t> mask, PowerAverage& out);
PowerAverage power_average(const std::vector<Spectrum>& spectra, std::span<const std::uint8_t> mask);

// |X| per bin in single precision.
void spectrum_magnitudes(const Spectrum& spectrum, std::vector<float>& out);

// Stops the thread with `message` (a broken precondition of the analysis code).
[[noreturn]] void analysis_assert_failed(const std::string& message);

}  // namespace cvsb::analysis
