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

namespace cvsb::audio {

namespace {

// FFTW's planner and plan destruction are not thread-safe; execution is. Never
// destroyed, so a detached worker ending during process exit can still take it.
std::mutex& fftw_planner_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}

}  // namespace

void analysis_assert_failed(const std::string& message) {
    std::fprintf(stderr, "analysis precondition failed: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

std::vector<float> build_analysis_window() {
    std::vector<float> w(FFT_SIZE);
    const float denom = static_cast<float>(FFT_SIZE - 1);
    for (std::size_t i = 0; i < FFT_SIZE; ++i) {
        float x = (static_cast<float>(i) * 6.2831855f) / denom;
        w[i] = (1.0f - std::cos(x)) * 0.5f;
    }
    return w;
}

SpectrumPlan::SpectrumPlan() {
    std::lock_guard lock(fftw_planner_mutex());
    in_ = fftwf_alloc_real(FFT_SIZE);
    auto* out = fftwf_alloc_complex(N_BINS);
    out_ = out;
    if (in_ == nullptr || out == nullptr) analysis_assert_failed("out of memory for the transform buffers");
    std::memset(in_, 0, FFT_SIZE * sizeof(float));
    std::memset(out, 0, N_BINS * sizeof(fftwf_complex));
    // Real input: the same bins as the complex transform of (x + 0i), half the work.
    plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(FFT_SIZE), in_, out, FFTW_ESTIMATE);
    if (plan_ == nullptr) analysis_assert_failed("transform planning failed");
}

SpectrumPlan::~SpectrumPlan() {
    std::lock_guard lock(fftw_planner_mutex());
    if (plan_ != nullptr) fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    fftwf_free(in_);
    fftwf_free(out_);
}

const std::complex<float>* SpectrumPlan::transform(const float* newest, const float* window) {
    for (std::size_t i = 0; i < FFT_SIZE; ++i) in_[i] = newest[i] * window[i];
    fftwf_execute(static_cast<fftwf_plan>(plan_));
    return reinterpret_cast<const std::complex<float>*>(out_);
}

void compute_channel_spectrum(const float* newest, std::span<const float> window, SpectrumPlan& plan,
                              std::span<const float> gains, Spectrum& out) {
    const std::complex<float>* bins = plan.transform(newest, window.data());
    out.resize(N_BINS);
    std::copy(bins, bins + N_BINS, out.begin());
    const std::size_t n = std::min(gains.size(), N_BINS);
    for (std::size_t k = 0; k < n; ++k) {
        const float g = gains[k];
        out[k] = {out[k].real() * g, out[k].imag() * g};
    }
}

void fill_nan_spectrum(Spectrum& out) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    out.assign(N_BINS, {nan, nan});
}

void power_average(const std::vector<Spectrum>& spectra, std::span<const std::uint8_t> mask, PowerAverage& out) {
    const std::size_t n = spectra.size();
    if (n == 0) analysis_assert_failed("power_average requires at least one channel");
    if (spectra[0].size() != N_BINS) {
        analysis_assert_failed(fmt::format("spectrum length must be N_BINS ({}); got {}", N_BINS, spectra[0].size()));
    }
    for (std::size_t c = 0; c < n; ++c) {
        if (spectra[c].size() != N_BINS) {
            analysis_assert_failed(
                fmt::format("channel {} spectrum length {} ≠ N_BINS {}", c, spectra[c].size(), N_BINS));
        }
    }

    bool anyone = false;
    for (std::size_t i = 0; i < std::min(n, mask.size()); ++i) anyone = anyone || mask[i] == 1;
    auto averaged = [&](std::size_t i) { return !anyone || i >= mask.size() || mask[i] == 1; };

    // Reused as the power sums, then turned into magnitudes in place.
    out.magnitudes.assign(N_BINS, 0.0f);
    out.counts.assign(N_BINS, 0);
    out.contributors.clear();
    float* sum = out.magnitudes.data();
    std::uint8_t* count = out.counts.data();
    for (std::size_t c = 0; c < n; ++c) {
        if (!averaged(c)) continue;
        bool had_data = false;
        const std::complex<float>* x = spectra[c].data();
        for (std::size_t k = 0; k < N_BINS; ++k) {
            const float re = x[k].real();
            const float im = x[k].imag();
            if (!std::isfinite(re) || !std::isfinite(im)) continue;
            had_data = true;
            if (count[k] < 255) ++count[k];
            sum[k] += re * re + im * im;
        }
        if (had_data) out.contributors.push_back(static_cast<std::uint8_t>(c));
    }
    for (std::size_t k = 0; k < N_BINS; ++k) {
        if (count[k] > 0) {
            sum[k] = std::max(std::sqrt(sum[k] / static_cast<float>(count[k])), MAG_FLOOR);
        } else {
            sum[k] = MAG_FLOOR;
        }
    }
}

PowerAverage power_average(const std::vector<Spectrum>& spectra, std::span<const std::uint8_t> mask) {
    PowerAverage out;
    power_average(spectra, mask, out);
    return out;
}

void spectrum_magnitudes(const Spectrum& spectrum, std::vector<float>& out) {
    out.resize(spectrum.size());
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
        const float re = spectrum[k].real();
        const float im = spectrum[k].imag();
        out[k] = std::sqrt(re * re + im * im);
    }
}

}  // namespace cvsb::audio
