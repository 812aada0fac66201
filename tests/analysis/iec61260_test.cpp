#include "analysis/iec61260.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

#include "analysis/average.hpp"
#include "analysis/hires.hpp"

namespace cvsb::audio {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::size_t band_index(float centre) {
    for (std::size_t b = 0; b < N_THIRD_OCTAVE_BANDS; ++b) {
        if (THIRD_OCTAVE_CENTRES[b] == centre) return b;
    }
    return 999;
}

TEST(ThirdOctaveBands, BinRangesAreExact) {
    struct Case {
        float centre;
        std::size_t lo, hi;
    } cases[] = {{20, 6, 8}, {25, 8, 10}, {80, 24, 31}, {100, 30, 38}, {1000, 304, 383}, {20000, 6082, 7663}};
    for (const auto& c : cases) {
        auto r = band_bins(c.centre, THIRD_OCTAVE_EDGE);
        EXPECT_EQ(r.lo, c.lo) << c.centre;
        EXPECT_EQ(r.hi, c.hi) << c.centre;
    }
    EXPECT_EQ(band_bins(1250, THIRD_OCTAVE_EDGE).hi, 479u);
    EXPECT_EQ(band_bins(1600, THIRD_OCTAVE_EDGE).lo, 487u);
}

TEST(ThirdOctaveBands, LevelsFollowTheBinsOfEachBand) {
    // One finite bin of magnitude 1, all others NaN: that band reads 0 dB.
    std::vector<float> m(N_BINS, kNaN);
    m[340] = 1.0f;
    auto levels = third_octave_levels(m);
    EXPECT_EQ(levels[band_index(1000)], 0.0f);
    EXPECT_EQ(levels[band_index(800)], -120.0f);

    // A shared edge bin (8 is in the 20 and 25 Hz bands) adds to both.
    std::vector<float> edge(N_BINS, MAG_FLOOR);
    edge[8] = 10.0f;
    levels = third_octave_levels(edge);
    EXPECT_NEAR(levels[band_index(20)], 20.0f, 1e-4f);
    EXPECT_NEAR(levels[band_index(25)], 20.0f, 1e-4f);

    // The gap between 1250 and 1600 Hz (bins 480..486) changes nothing.
    std::vector<float> base(N_BINS, 0.5f);
    auto before = third_octave_levels(base);
    for (std::size_t k = 480; k <= 486; ++k) base[k] = 1000.0f;
    EXPECT_EQ(third_octave_levels(base), before);

    // Infinite values are skipped; a finite square that overflows gives +inf.
    std::vector<float> odd(N_BINS, MAG_FLOOR);
    odd[340] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(third_octave_levels(odd)[band_index(1000)], -120.0f);
    odd[340] = 1e20f;
    EXPECT_TRUE(std::isinf(third_octave_levels(odd)[band_index(1000)]));
}

TEST(ThirdOctaveBands, MinCountsTakeTheSmallestCountInEachBand) {
    std::vector<std::uint8_t> counts(N_BINS, 3);
    counts[340] = 2;
    auto c = band_min_counts(counts);
    for (std::size_t b = 0; b < N_THIRD_OCTAVE_BANDS; ++b) {
        EXPECT_EQ(c[b], b == band_index(1000) ? 2 : 3) << b;
    }
}

TEST(TwelfthOctaveBands, TableAndLevels) {
    const auto& t = twelfth_octave_centres();
    ASSERT_EQ(t.size(), 120u);
    const std::pair<std::size_t, float> known[] = {{0, 20.0f},       {1, 21.19f},      {2, 22.45f},
                                                   {3, 23.78f},      {4, 25.20f},      {117, 17221.56f},
                                                   {118, 18245.61f}, {119, 19330.55f}};
    for (const auto& [i, centre] : known) EXPECT_EQ(t[i], centre) << i;
    EXPECT_EQ(&twelfth_octave_centres(), &t);

    auto r = band_bins(20.0f, TWELFTH_OCTAVE_EDGE);
    EXPECT_EQ(r.lo, 7u);
    EXPECT_EQ(r.hi, 7u);

    std::vector<float> m(N_BINS, kNaN);
    m[7] = 1.0f;
    auto levels = twelfth_octave_levels(m);
    ASSERT_EQ(levels.size(), 120u);
    EXPECT_EQ(levels[0], 0.0f);
    EXPECT_EQ(levels[60], -120.0f);
}

TEST(BandLevelsDeathTest, WrongLengthsStopTheThread) {
    std::vector<float> short_mags(10);
    std::vector<std::uint8_t> short_counts(10);
    EXPECT_DEATH(third_octave_levels(short_mags), "bin_magnitudes length 10 ≠ N_BINS 8193");
    EXPECT_DEATH(band_min_counts(short_counts), "per_bin length 10 ≠ N_BINS 8193");
    EXPECT_DEATH(twelfth_octave_levels(short_mags), "bin_magnitudes length 10 ≠ N_BINS_HIRES 8193");
}

}  // namespace
}  // namespace cvsb::audio
