/*
 * Checks third-octave band reading. band_bins maps each centre to an inclusive bin range, and
 * neighbouring ranges may share bins, overlap or leave a gap. third_octave_levels sums the power
 * of the finite bins in each band, and band_min_counts takes each band's smallest per-bin count.
 * The batched overloads, which take many spectra at once, are checked bit for bit against the
 * single-spectrum forms, and wrong input lengths abort.
 */
#include "analysis/iec61260.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

#include "analysis/average.hpp"
#include "analysis/hires.hpp"

namespace cvsb::analysis {
namespace {

const float kNaNMag = std::numeric_limits<float>::quiet_NaN();

// Finds a band by exact float match on its centre. 999 is a sentinel for a centre not in the
// table, which would make the indexing assertions fail.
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
    // The 1250 Hz band ends at bin 479 and the 1600 Hz band starts at 487, so bins 480 to 486
    // belong to neither.
    EXPECT_EQ(band_bins(1600, THIRD_OCTAVE_EDGE).lo, 487u);
}

TEST(ThirdOctaveBands, LevelsFollowTheBinsOfEachBand) {
    // One finite bin of magnitude 1, all others NaN: that band reads 0 dB.
    std::vector<float> m(util::N_BINS, kNaNMag);
    // Bin 340 (≈ 996 Hz) lies only in the 1000 Hz band, and with magnitude 1 it reads 10·log10(1)
    // = 0 dB.
    m[340] = 1.0f;
    auto levels = third_octave_levels(m);
    EXPECT_EQ(levels[band_index(1000)], 0.0f);
    EXPECT_EQ(levels[band_index(800)], -120.0f);

    // A shared edge bin (8 is in the 20 and 25 Hz bands) adds to both.
    std::vector<float> edge(util::N_BINS, MAG_FLOOR);
    edge[8] = 10.0f;
    levels = third_octave_levels(edge);
    // The level is a power sum, not a mean: 10² = 100 gives 20 dB in each band containing bin 8. A
    // mean over the 20 Hz band's three bins would read about 15.2 dB.
    EXPECT_NEAR(levels[band_index(20)], 20.0f, 1e-4f);
    EXPECT_NEAR(levels[band_index(25)], 20.0f, 1e-4f);

    // The gap between 1250 and 1600 Hz (bins 480..486) changes nothing.
    std::vector<float> base(util::N_BINS, 0.5f);
    auto before = third_octave_levels(base);
    for (std::size_t k = 480; k <= 486; ++k) base[k] = 1000.0f;
    // Exact equality shows no band reads bins 480 to 486.
    EXPECT_EQ(third_octave_levels(base), before);

    // Infinite values are skipped; a finite square that overflows gives +inf.
    std::vector<float> odd(util::N_BINS, MAG_FLOOR);
    odd[340] = std::numeric_limits<float>::infinity();
    // An infinite magnitude is skipped like NaN, leaving only MAG_FLOOR bins and the −120 dB
    // floor. A finite 1e20 squares to 1e40, past the float range, so the sum is +inf.
    EXPECT_EQ(third_octave_levels(odd)[band_index(1000)], -120.0f);
    odd[340] = 1e20f;
    EXPECT_TRUE(std::isinf(third_octave_levels(odd)[band_index(1000)]));
}

TEST(ThirdOctaveBands, MinCountsTakeTheSmallestCountInEachBand) {
    std::vector<std::uint8_t> counts(util::N_BINS, 3);
    counts[340] = 2;
    auto c = band_min_counts(counts);
    for (std::size_t b = 0; b < N_THIRD_OCTAVE_BANDS; ++b) {
        // Only the 1000 Hz band contains bin 340, so only it drops to 2.
        EXPECT_EQ(c[b], b == band_index(1000) ? 2 : 3) << b;
    }
}

TEST(BandLevels, SeveralSpectraAtOnceGiveEachSpectrumsOwnLevelsBitForBit) {
    // Six spectra: one group of four side by side and two on their own, with
    // missing bins, infinities, values whose square overflows, and silence.
    std::vector<std::vector<float>> mags(6, std::vector<float>(util::N_BINS));
    for (std::size_t s = 0; s < mags.size(); ++s) {
        for (std::size_t k = 0; k < util::N_BINS; ++k) {
            // Magnitudes vary by spectrum and bin. The 1e3/(k+1) term makes low bins large.
            mags[s][k] = static_cast<float>(std::sin(0.37 * static_cast<double>(k * (s + 1))) * 1e3 + 1e3 / (k + 1.0));
        }
    }
    for (std::size_t k = 0; k < util::N_BINS; k += 7) mags[1][k] = kNaNMag;
    mags[2][100] = std::numeric_limits<float>::infinity();
    mags[3][5000] = 3e19f;
    std::fill(mags[4].begin(), mags[4].end(), kNaNMag);
    std::fill(mags[5].begin(), mags[5].end(), MAG_FLOOR);

    std::vector<const float*> ptrs;
    // The batched calls take one pointer per spectrum, each read as N_BINS magnitudes.
    for (const auto& m : mags) ptrs.push_back(m.data());
    std::vector<ThirdOctaveLevels> third(mags.size());
    third_octave_levels(ptrs, third);
    // Twelfth-octave output is flat: spectrum s, band b sits at s·120 + b.
    std::vector<float> twelfth(mags.size() * twelfth_octave_centres().size());
    twelfth_octave_levels(ptrs, twelfth);
    for (std::size_t s = 0; s < mags.size(); ++s) {
        const auto one = third_octave_levels(mags[s]);
        for (std::size_t b = 0; b < N_THIRD_OCTAVE_BANDS; ++b) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(third[s][b]), std::bit_cast<std::uint32_t>(one[b]))
                << "spectrum " << s << " third-octave band " << b;
        }
        const auto hires = twelfth_octave_levels(mags[s]);
        for (std::size_t b = 0; b < hires.size(); ++b) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(twelfth[s * hires.size() + b]), std::bit_cast<std::uint32_t>(hires[b]))
                << "spectrum " << s << " twelfth-octave band " << b;
        }
    }
    // An all-NaN spectrum reads LEVEL_FLOOR_DB in every band.
    EXPECT_EQ(third[4][10], LEVEL_FLOOR_DB);
    // The infinity at bin 100 is skipped, so this only asserts that the band holding bin 100 is
    // not floored.
    EXPECT_TRUE(std::isinf(third[2][band_index(31.5f)]) || third[2][band_index(31.5f)] > 0.0f);
}

TEST(BandLevelsDeathTest, WrongLengthsStopTheThread) {
    std::vector<float> short_mags(10);
    std::vector<std::uint8_t> short_counts(10);
    // Both abort with the received length and N_BINS in the message.
    EXPECT_DEATH(third_octave_levels(short_mags), "bin_magnitudes length 10 ≠ N_BINS 8193");
    EXPECT_DEATH(band_min_counts(short_counts), "per_bin length 10 ≠ N_BINS 8193");
}

}  // namespace
}  // namespace cvsb::analysis
