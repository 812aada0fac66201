#include "analysis/iec61260.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

#include "analysis/average.hpp"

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

TEST(BandLevelsDeathTest, WrongLengthsStopTheThread) {
    std::vector<float> short_mags(10);
    std::vector<std::uint8_t> short_counts(10);
    EXPECT_DEATH(third_octave_levels(short_mags), "bin_magnitudes length 10 ≠ N_BINS 8193");
    EXPECT_DEATH(band_min_counts(short_counts), "per_bin length 10 ≠ N_BINS 8193");
}

}  // namespace
}  // namespace cvsb::audio
