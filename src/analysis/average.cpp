/*
 * Turns time samples into calibrated spectra and combines channels. compute_channel_spectrum
 * windows the newest FFT_SIZE samples through a SpectrumPlan's FFTW real-input transform, then
 * scales bins by the gains into a Spectrum; fill_nan_spectrum marks a channel with no data.
 * power_average reads many Spectra into one PowerAverage, and spectrum_magnitudes gives |X| per
 * bin. Planning and plan destruction run under one process-wide mutex, while each plan's transform
 * writes only its own buffers, whose result is overwritten by the next call. Broken preconditions
 * stop the process through analysis_assert_failed.
 */
#include "analysis/average.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include <fftw3.h>
#include <fmt/format.h>

namespace cvsb::analysis {

namespace {

// FFTW's planner and plan destruction are not thread-safe; execution is. Never
// destroyed, so a detached worker ending during process exit can still take it.
std::mutex& fftw_planner_mutex() {
    // Allocated and never freed, so no static destructor runs on this mutex.
    static auto* mu = new std::mutex;
    return *mu;
}

}  // namespace

void analysis_assert_failed(const std::string& message) {
    std::fprintf(stderr, "analysis precondition failed: %s\n", message.c_str());
    // Flushed so the message is out before abort ends the process.
    std::fflush(stderr);
    std::abort();
}

std::vector<float> build_analysis_window() {
    std::vector<float> w(util::FFT_SIZE);
    // Dividing by FFT_SIZE - 1 puts a zero at both ends (cos 0 = 1 at i = 0 and cos 2π at the last
    // index), which makes the window symmetric.
    const float denom = static_cast<float>(util::FFT_SIZE - 1);
    for (std::size_t i = 0; i < util::FFT_SIZE; ++i) {
        float x = (static_cast<float>(i) * 6.2831855f) / denom;
        w[i] = (1.0f - std::cos(x)) * 0.5f;
    }
    return w;
}

SpectrumPlan::SpectrumPlan() {
    std::lock_guard lock(fftw_planner_mutex());
    // FFTW's allocators return aligned buffers, which the vectorised loops and the plan rely on.
    in_ = fftwf_alloc_real(util::FFT_SIZE);
    auto* out = fftwf_alloc_complex(util::N_BINS);
    out_ = out;
    // Both buffers are checked before the memsets touch them.
    if (in_ == nullptr || out == nullptr) analysis_assert_failed("out of memory for the transform buffers");
    std::memset(in_, 0, util::FFT_SIZE * sizeof(float));
    std::memset(out, 0, util::N_BINS * sizeof(fftwf_complex));
    // Real input: the same bins as the complex transform of (x + 0i), half the work.
    plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(util::FFT_SIZE), in_, out, FFTW_ESTIMATE);
    if (plan_ == nullptr) analysis_assert_failed("transform planning failed");
}

SpectrumPlan::~SpectrumPlan() {
    std::lock_guard lock(fftw_planner_mutex());
    // The plan is kept as void* and cast back to its FFTW type here.
    if (plan_ != nullptr) fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    fftwf_free(in_);
    fftwf_free(out_);
}

const std::complex<float>* SpectrumPlan::transform(const float* newest, const float* window) {
    // __restrict promises `newest` and `window` never overlap the input buffer, so the caller must
    // not pass that buffer back in.
    float* __restrict in = in_;
    const float* __restrict x = newest;
    const float* __restrict w = window;
    for (std::size_t i = 0; i < util::FFT_SIZE; ++i) in[i] = x[i] * w[i];
    fftwf_execute(static_cast<fftwf_plan>(plan_));
    // fftwf_complex is a float[2], laid out as std::complex<float> is.
    return reinterpret_cast<const std::complex<float>*>(out_);
}

void compute_channel_spectrum(const float* newest, std::span<const float> window, SpectrumPlan& plan,
                              std::span<const float> gains, Spectrum& out) {
    const auto* __restrict bins = reinterpret_cast<const float*>(plan.transform(newest, window.data()));
    out.resize(util::N_BINS);
    // Real and imaginary parts as one float array: the gain of bin k scales 2k and 2k+1.
    float* __restrict o = reinterpret_cast<float*>(out.data());
    // Gains beyond N_BINS are ignored; with fewer, say 100, bins 0 to 99 are scaled and floats 200
    // onward are copied unscaled by the next loop.
    const std::size_t n = std::min(gains.size(), util::N_BINS);
    const float* __restrict g = gains.data();
    for (std::size_t k = 0; k < n; ++k) {
        o[2 * k] = bins[2 * k] * g[k];
        o[2 * k + 1] = bins[2 * k + 1] * g[k];
    }
    for (std::size_t k = 2 * n; k < 2 * util::N_BINS; ++k) o[k] = bins[k];
}

void fill_nan_spectrum(Spectrum& out) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    out.assign(util::N_BINS, {nan, nan});
}

void power_average(const std::vector<Spectrum>& spectra, std::span<const std::uint8_t> mask, PowerAverage& out) {
    const std::size_t n = spectra.size();
    // Zero channels, or any spectrum not of N_BINS length, abort rather than average.
    if (n == 0) analysis_assert_failed("power_average requires at least one channel");
    if (spectra[0].size() != util::N_BINS) {
        analysis_assert_failed(fmt::format("spectrum length must be N_BINS ({}); got {}", util::N_BINS, spectra[0].size()));
    }
    for (std::size_t c = 0; c < n; ++c) {
        if (spectra[c].size() != util::N_BINS) {
            analysis_assert_failed(
                fmt::format("channel {} spectrum length {} ≠ N_BINS {}", c, spectra[c].size(), util::N_BINS));
        }
    }

    bool anyone = false;
    // Only a flag of exactly 1 selects a channel; other nonzero values do not.
    for (std::size_t i = 0; i < std::min(n, mask.size()); ++i) anyone = anyone || mask[i] == 1;
    // Example: mask {0,1} with 3 channels averages channels 1 and 2 (2 lies past the mask); a mask
    // of all zeros averages all 3.
    auto averaged = [&](std::size_t i) { return !anyone || i >= mask.size() || mask[i] == 1; };

    // Reused as the power sums, then turned into magnitudes in place.
    out.magnitudes.assign(util::N_BINS, 0.0f);
    out.counts.assign(util::N_BINS, 0);
    out.contributors.clear();
    // Branch-free per bin, so the loops vectorise; adding +0 for a skipped value
    // leaves the sum exactly as it was.
    float* __restrict sum = out.magnitudes.data();
    std::uint8_t* __restrict count = out.counts.data();
    // Below 255 channels a count peaks at 254 and cannot wrap, so the cheaper loop is used; from
    // 255 on, counts stop at 255 instead of wrapping to 0.
    const bool saturates = n >= 255;  // counts can only reach 255 with that many channels
    for (std::size_t c = 0; c < n; ++c) {
        if (!averaged(c)) continue;
        const float* __restrict x = reinterpret_cast<const float*>(spectra[c].data());
        std::uint32_t finite_bins = 0;
        for (std::size_t k = 0; k < util::N_BINS; ++k) {
            const float re = x[2 * k];
            const float im = x[2 * k + 1];
            // x - x is 0 exactly for a finite x and NaN otherwise.
            const bool finite = (re - re == 0.0f) & (im - im == 0.0f);
            finite_bins += finite;
            sum[k] += finite ? re * re + im * im : 0.0f;
        }
        if (saturates) {
            for (std::size_t k = 0; k < util::N_BINS; ++k) {
                const bool finite = (x[2 * k] - x[2 * k] == 0.0f) & (x[2 * k + 1] - x[2 * k + 1] == 0.0f);
                count[k] = static_cast<std::uint8_t>(count[k] + (finite & (count[k] < 255)));
            }
        } else {
            for (std::size_t k = 0; k < util::N_BINS; ++k) {
                const bool finite = (x[2 * k] - x[2 * k] == 0.0f) & (x[2 * k + 1] - x[2 * k + 1] == 0.0f);
                count[k] = static_cast<std::uint8_t>(count[k] + finite);
            }
        }
        // A channel whose bins are all non-finite, such as an unready one, is averaged in but not
        // listed.
        if (finite_bins > 0) out.contributors.push_back(static_cast<std::uint8_t>(c));
    }
    for (std::size_t k = 0; k < util::N_BINS; ++k) {
        // With a count of 0 this divides 0 by 0, but the next line discards that result. Example:
        // magnitudes 3 and 4 give powers 9 and 16, a mean of 12.5 and a root of about 3.54.
        const float mean = sum[k] / static_cast<float>(count[k]);
        sum[k] = count[k] > 0 ? std::max(std::sqrt(mean), MAG_FLOOR) : MAG_FLOOR;
    }
}

PowerAverage power_average(const std::vector<Spectrum>& spectra, std::span<const std::uint8_t> mask) {
    PowerAverage out;
    power_average(spectra, mask, out);
    return out;
}

void spectrum_magnitudes(const Spectrum& spectrum, std::vector<float>& out) {
    const std::size_t n = spectrum.size();
    // The output takes the spectrum's own length, which need not be N_BINS.
    out.resize(n);
    const float* __restrict x = reinterpret_cast<const float*>(spectrum.data());
    float* __restrict o = out.data();
    for (std::size_t k = 0; k < n; ++k) {
        const float re = x[2 * k];
        const float im = x[2 * k + 1];
        o[k] = std::sqrt(re * re + im * im);
    }
}

}  // namespace cvsb::analysis
