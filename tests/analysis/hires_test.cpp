/*
 * Checks the twelfth-octave band table and level reading: 120 centres from 20 Hz, each mapped to
 * an inclusive range of FFT bins, with levels read from per-bin magnitudes. A length check aborts
 * the thread on a wrong-sized input.
 */
#include "analysis/hires.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/average.hpp"
#include "analysis/iec61260.hpp"

namespace cvsb::analysis {
namespace {

TEST(TwelfthOctaveBands, TableAndLevels) {
    const auto& t = twelfth_octave_centres();
    ASSERT_EQ(t.size(), 120u);
    // Centres step by 2^(1/12) from 20 Hz, so 20·2^(1/12) ≈ 21.19 and 20·2^(119/12) ≈ 19330.55.
    // The exact comparisons require the table to hold these two-decimal values as floats.
    const std::pair<std::size_t, float> known[] = {{0, 20.0f},       {1, 21.19f},      {2, 22.45f},
                                                   {3, 23.78f},      {4, 25.20f},      {117, 17221.56f},
                                                   {118, 18245.61f}, {119, 19330.55f}};
    for (const auto& [i, centre] : known) EXPECT_EQ(t[i], centre) << i;

    // Bins are 48000/16384 ≈ 2.93 Hz wide, and the narrow 20 Hz band holds only bin 7, at about
    // 20.5 Hz.
    auto r = band_bins(20.0f, TWELFTH_OCTAVE_EDGE);
    EXPECT_EQ(r.lo, 7u);
    EXPECT_EQ(r.hi, 7u);

    std::vector<float> m(util::N_BINS, std::numeric_limits<float>::quiet_NaN());
    m[7] = 1.0f;
    auto levels = twelfth_octave_levels(m);
    ASSERT_EQ(levels.size(), 120u);
    // NaN bins are skipped. Band 0 holds only bin 7, magnitude 1, giving 0 dB. Band 60 has no
    // finite bin, so it reads −120 dB.
    EXPECT_EQ(levels[0], 0.0f);
    EXPECT_EQ(levels[60], -120.0f);
}

TEST(TwelfthOctaveBandsDeathTest, WrongLengthStopsTheThread) {
    std::vector<float> short_mags(10);
    EXPECT_DEATH(twelfth_octave_levels(short_mags), "bin_magnitudes length 10 ≠ N_BINS_HIRES 8193");
}

}  // namespace
}  // namespace cvsb::analysis
