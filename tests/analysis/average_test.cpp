/*
 * Checks the spectrum path end to end: a synthetic signal at 48 kHz is windowed and transformed by
 * compute_channel_spectrum, turned into magnitudes, and read as third-octave levels. It then
 * checks power_average, which merges several channel spectra into one magnitude per bin. Its mask,
 * per-bin skipping of non-finite values, floor clamp and precondition aborts are pinned down
 * against a plain per-bin reference, bit for bit. The helpers share one static window and one
 * SpectrumPlan across every call.
 */
#include "analysis/average.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "analysis/iec61260.hpp"

namespace cvsb::analysis {
namespace {

// Quiet NaN and infinity build non-finite spectrum values that power_average must leave out of
// both its sum and its count.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Sample i is amplitude·sin(2π·freq·i/48000), so 48000 is the sample rate every expected level
// assumes; the default length is one FFT frame.
std::vector<float> sine(double freq, double amplitude, std::size_t n = util::FFT_SIZE) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * i / 48000.0));
    }
    return s;
}

// Analyses only the last FFT_SIZE samples, so samples must hold at least that many. The window and
// plan are static, so they are built on the first call and reused afterwards. An empty gains span
// leaves the spectrum uncorrected.
Spectrum spectrum_of(const std::vector<float>& samples, std::span<const float> gains = {}) {
    static const auto window = build_analysis_window();
    static SpectrumPlan plan;
    Spectrum out;
    compute_channel_spectrum(samples.data() + samples.size() - util::FFT_SIZE, window, plan, gains, out);
    return out;
}

// Every one of the N_BINS bins holds v, so any bin index reads the same magnitude.
Spectrum constant_spectrum(std::complex<float> v) { return Spectrum(util::N_BINS, v); }

// With the last index at 16383, the window has 16384 points. Both ends are exactly 0 and the two
// middle samples, 8191 and 8192, are exactly 1, as an even-length symmetric window needs. The
// mirror check w[i] ≈ w[16383−i] is sampled every 97 points within 1e-6.
TEST(AnalysisWindow, EndPointsAreExactAndHalvesMirror) {
    auto w = build_analysis_window();
    ASSERT_EQ(w.size(), util::FFT_SIZE);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[16383], 0.0f);
    EXPECT_EQ(w[8191], 1.0f);
    EXPECT_EQ(w[8192], 1.0f);
    for (std::size_t i = 0; i < util::FFT_SIZE; i += 97) EXPECT_NEAR(w[i], w[16383 - i], 1e-6f) << i;
}

TEST(ChannelSpectrum, SineReadsItsLevelInItsBandAndGainsScaleTheComplexValue) {
    // Band index 17 in the third-octave table is the band centred on 1000 Hz.
    const int k1000 = 17;  // index of the 1000 Hz band
    auto x = spectrum_of(sine(1000.0, 0.5));
    ASSERT_EQ(x.size(), util::N_BINS);
    std::vector<float> mags;
    spectrum_magnitudes(x, mags);
    // Expected level is 20·log10(A) + 74.01; for A = 0.5 that gives −6.02 + 74.01 = 67.99 dB.
    EXPECT_NEAR(third_octave_levels(mags)[k1000], 67.99f, 0.05f);

    // Several amplitudes and frequencies: 20·log10(A) + 74.01.
    struct Case {
        double freq;
        double amp;
        int band;
    } cases[] = {{1000.0, 1.0, 17}, {250.0, 0.1, 11}, {4000.0, 0.01, 23}, {63.0, 0.3, 5}};
    for (const auto& c : cases) {
        spectrum_magnitudes(spectrum_of(sine(c.freq, c.amp)), mags);
        EXPECT_NEAR(third_octave_levels(mags)[c.band], 20.0 * std::log10(c.amp) + 74.01, 0.05)
            << c.freq << " Hz at " << c.amp;
    }

    // A flat gain of 2 raises every band by 6.02 dB; the complex value is scaled.
    std::vector<float> flat(util::N_BINS, 2.0f);
    auto noise = sine(1000.0, 0.5);
    // The 0.01·sin(0.37·i²) term spreads energy over the whole spectrum, so every band has a level
    // that the gain can shift, not only the 1000 Hz one.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] += 0.01f * std::sin(0.37f * i * i);
    auto plain = spectrum_of(noise);
    auto cal = spectrum_of(noise, flat);
    // Exact equality shows the gain multiplies the real and imaginary parts of each bin by exactly
    // 2 in float.
    EXPECT_EQ(cal[100].real(), plain[100].real() * 2.0f);
    EXPECT_EQ(cal[100].imag(), plain[100].imag() * 2.0f);
    std::vector<float> mp, mc;
    spectrum_magnitudes(plain, mp);
    spectrum_magnitudes(cal, mc);
    auto lp = third_octave_levels(mp);
    auto lc = third_octave_levels(mc);
    // Doubling every amplitude adds 20·log10(2) = 6.02 dB to every band.
    for (std::size_t b = 0; b < N_THIRD_OCTAVE_BANDS; ++b) EXPECT_NEAR(lc[b] - lp[b], 6.02f, 0.01f) << b;

    // A short gain list corrects only the bins it covers.
    std::vector<float> short_gains(10, 3.0f);
    // Ten gains cover bins 0 to 9 only. Bin 9 is tripled and bin 10 comes back bit-identical to
    // the uncorrected spectrum.
    auto partial = spectrum_of(noise, short_gains);
    EXPECT_EQ(partial[9].real(), plain[9].real() * 3.0f);
    EXPECT_EQ(partial[10], plain[10]);
}

// Silent zeros are finite, so they count. Averaging power over two channels where one is zero
// halves the mean square, which is 10·log10(0.5) = −3.01 dB. Bin 341 lies at 341·48000/16384 ≈ 999
// Hz, and both channels count there. Both channels appear as contributors, because a channel
// contributes once any of its values is counted.
TEST(PowerAverage, OneSilentChannelOfTwoReadsThreeDbBelowTheLiveOne) {
    auto live = spectrum_of(sine(1000.0, 0.5));
    auto silent = spectrum_of(std::vector<float>(util::FFT_SIZE, 0.0f));
    std::vector<std::uint8_t> mask{1, 1};
    auto avg = power_average({live, silent}, mask);
    std::vector<float> mags;
    spectrum_magnitudes(live, mags);
    EXPECT_NEAR(third_octave_levels(avg.magnitudes)[17], third_octave_levels(mags)[17] - 3.01f, 0.01f);
    EXPECT_EQ(avg.counts[341], 2);
    EXPECT_EQ(avg.contributors, (std::vector<std::uint8_t>{0, 1}));
}

// Mask rules as fixed by the cases below. Nonzero entries select channels. A mask with no nonzero
// entry, empty or all zero at any length, averages every channel. Channels past the end of a mask
// that selects something are included. With magnitudes 1, 2, 3, 4, the short mask {1, 0} averages
// channels 0, 2 and 3, giving √((1+9+16)/3) = √(26/3) ≈ 2.944.
TEST(PowerAverage, MaskSelectsTheAveragedSet) {
    // Channel c has |X| = c + 1 everywhere, so the magnitude tells which were averaged.
    std::vector<Spectrum> s;
    for (int c = 0; c < 4; ++c) s.push_back(constant_spectrum({static_cast<float>(c + 1), 0.0f}));
    // Root mean square of the given magnitudes, which is what a power average of
    // constant-magnitude channels returns in every bin.
    auto rms = [](std::initializer_list<float> v) {
        float sum = 0;
        for (float x : v) sum += x * x;
        return std::sqrt(sum / v.size());
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> mask;
        float magnitude;
        std::vector<std::uint8_t> contributors;
    } cases[] = {
        {"all ones", {1, 1, 1, 1}, rms({1, 2, 3, 4}), {0, 1, 2, 3}},
        {"one flagged", {0, 0, 1, 0}, 3.0f, {2}},
        {"all zero averages everyone", {0, 0, 0, 0}, rms({1, 2, 3, 4}), {0, 1, 2, 3}},
        {"empty mask averages everyone", {}, rms({1, 2, 3, 4}), {0, 1, 2, 3}},
        {"short mask includes channels beyond it", {1, 0}, rms({1, 3, 4}), {0, 2, 3}},
        {"short all-zero mask averages everyone", {0, 0}, rms({1, 2, 3, 4}), {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        auto avg = power_average(s, c.mask);
        EXPECT_FLOAT_EQ(avg.magnitudes[500], c.magnitude) << c.name;
        EXPECT_EQ(avg.contributors, c.contributors) << c.name;
        // Every value here is finite, so each bin's count equals the number of contributing
        // channels.
        EXPECT_EQ(avg.counts[0], c.contributors.size()) << c.name;
    }
}

TEST(PowerAverage, NonFiniteValuesAreSkippedPerBinAndPerChannel) {
    // 3 + 4i has magnitude 5, so its power is 25. Channel 2's bins hold power 1, except 7 and 8,
    // where one part is non-finite.
    Spectrum a = constant_spectrum({3.0f, 4.0f});  // |X| = 5
    Spectrum nan_channel(util::N_BINS, {kNaN, kNaN});
    Spectrum partly = constant_spectrum({1.0f, 0.0f});
    partly[7] = {1.0f, kInf};  // real finite, imaginary not: skipped
    partly[8] = {kNaN, 0.0f};
    std::vector<std::uint8_t> mask{1, 1, 1};
    auto avg = power_average({a, nan_channel, partly}, mask);
    EXPECT_EQ(avg.contributors, (std::vector<std::uint8_t>{0, 2}));
    // Bin 6 counts channels 0 and 2, so its magnitude is √((25 + 1)/2) = √13. Bins 7 and 8 count
    // only channel 0, so they read 5. The all-NaN channel adds nothing anywhere and is not listed
    // as a contributor.
    EXPECT_EQ(avg.counts[6], 2);
    EXPECT_EQ(avg.counts[7], 1);
    EXPECT_EQ(avg.counts[8], 1);
    EXPECT_FLOAT_EQ(avg.magnitudes[7], 5.0f);
    EXPECT_FLOAT_EQ(avg.magnitudes[6], std::sqrt(26.0f / 2.0f));

    // When no value in a bin is finite, the count is 0 and the magnitude is MAG_FLOOR, not a
    // division by zero.
    auto none = power_average({nan_channel, nan_channel}, mask);
    EXPECT_TRUE(none.contributors.empty());
    for (std::size_t k = 0; k < util::N_BINS; k += 101) {
        EXPECT_EQ(none.magnitudes[k], MAG_FLOOR);
        EXPECT_EQ(none.counts[k], 0);
    }

    // Finite zeros count (2 per bin), but their zero mean is clamped up to MAG_FLOOR, which
    // third_octave_levels reads as −120 dB in every band.
    auto silence = power_average({constant_spectrum({0, 0}), constant_spectrum({0, 0})}, mask);
    EXPECT_EQ(silence.magnitudes[1234], MAG_FLOOR);
    EXPECT_EQ(silence.counts[1234], 2);
    for (float level : third_octave_levels(silence.magnitudes)) EXPECT_EQ(level, -120.0f);
}

// Bit-for-bit equality only holds if power_average sums float squares per bin in channel order, as
// this reference does. Any reordering or wider accumulator would change low bits.
TEST(PowerAverage, EqualsThePlainPerBinSumBitForBit) {
    // The plain reading of the rule: per bin, over the averaged channels in order,
    // skip a value with a non-finite part, else count it and add re² + im².
    std::vector<Spectrum> spectra(5, Spectrum(util::N_BINS));
    for (std::size_t c = 0; c < spectra.size(); ++c) {
        for (std::size_t k = 0; k < util::N_BINS; ++k) {
            // A deterministic complex value per channel and bin, with real parts up to 1e4 and
            // imaginary parts up to 3e2, so bins differ across channels.
            const double t = 0.011 * static_cast<double>(k * (c + 3));
            spectra[c][k] = {static_cast<float>(std::sin(t) * 1e4), static_cast<float>(std::cos(1.7 * t) * 3e2)};
        }
    }
    for (std::size_t k = 0; k < util::N_BINS; k += 5) spectra[1][k] = {kNaN, 1.0f};
    for (std::size_t k = 0; k < util::N_BINS; k += 11) spectra[2][k] = {1.0f, kInf};
    // (3e19)² = 9e38 exceeds the float maximum of about 3.4e38, so the square is +inf. The value
    // itself is finite, so it is still counted, and bin 40 averages to +inf.
    spectra[3][40] = {3e19f, 0.0f};  // its square overflows
    const std::vector<std::uint8_t> mask = {1, 1, 0, 1};  // channel 4 lies beyond the mask
    const auto avg = power_average(spectra, mask);
    for (std::size_t k = 0; k < util::N_BINS; ++k) {
        float sum = 0.0f;
        std::uint8_t count = 0;
        // Mask {1, 1, 0, 1} selects channels 0, 1 and 3. Channel 4 lies past the mask, so it is
        // averaged too, and channel 2's infinities never enter.
        for (std::size_t c : {0u, 1u, 3u, 4u}) {
            const float re = spectra[c][k].real();
            const float im = spectra[c][k].imag();
            if (!std::isfinite(re) || !std::isfinite(im)) continue;
            ++count;
            sum += re * re + im * im;
        }
        // A zero count gives MAG_FLOOR. Otherwise the RMS is raised to at least MAG_FLOOR.
        const float want = count > 0 ? std::max(std::sqrt(sum / static_cast<float>(count)), MAG_FLOOR) : MAG_FLOOR;
        ASSERT_EQ(avg.counts[k], count) << k;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(avg.magnitudes[k]), std::bit_cast<std::uint32_t>(want)) << k;
    }
    EXPECT_EQ(avg.contributors, (std::vector<std::uint8_t>{0, 1, 3, 4}));
}

// Each broken precondition aborts with a message naming the lengths, and N_BINS is 8193.
// EXPECT_DEATH treats the message as a regular expression, hence the escaped parentheses.
TEST(PowerAverageDeathTest, BrokenPreconditionsStopTheThread) {
    std::vector<std::uint8_t> mask;
    EXPECT_DEATH(power_average({}, mask), "power_average requires at least one channel");
    EXPECT_DEATH(power_average({Spectrum(5)}, mask), "spectrum length must be N_BINS \\(8193\\); got 5");
    EXPECT_DEATH(power_average({Spectrum(util::N_BINS), Spectrum(3)}, mask), "channel 1 spectrum length 3 ≠ N_BINS 8193");
}

}  // namespace
}  // namespace cvsb::analysis
