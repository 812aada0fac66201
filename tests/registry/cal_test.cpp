/*
 * Tests how a calibration curve of (frequency, dB) points is checked and turned into a per-bin
 * linear gain table. validate_cal_curve and build_cal_gain_table refuse the same curves with the
 * same single message. A valid curve is interpolated linearly in dB over log frequency, held flat
 * past its end points, converted with 10^(dB/20) and floored at 1e-20. The last test pins the
 * single-precision steps so that two builds and a hand computation agree bit for bit.
 */
#include "registry/cal.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace cvsb::registry {
namespace {

CalCurve curve_of(std::vector<CalPoint> points, std::uint8_t channel = 0) {
    CalCurve c;
    c.channel = channel;
    c.points = std::move(points);
    return c;
}

// Frequency of bin i is i times a fixed step: bin 35 is 102.54 Hz and bin 1024 is exactly 3000 Hz.
float bin_hz(std::size_t i) { return static_cast<float>(i) * 2.9296875f; }

TEST(CalCurveValidation, FirstFailingCheckDecides) {
    struct Case {
        const char* name;
        std::vector<CalPoint> points;
        const char* expected;  // nullptr: valid
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The case order shows the check order. {0,10} is increasing, so only the positive check
    // fails. {-5,-10} is reported as out of order rather than by sign. A NaN frequency is refused
    // as not increasing, since any comparison with NaN is false. dB values are never checked.
    const Case cases[] = {
        {"none", {}, "cal curve has no points"},
        {"one", {{100, 0}}, "cal curve needs at least 2 points to interpolate"},
        {"equal", {{10, 0}, {10, 1}}, "cal points must be strictly increasing in frequency"},
        {"descending", {{10, 0}, {5, 1}}, "cal points must be strictly increasing in frequency"},
        {"zero first", {{0, 0}, {10, 0}}, "cal point frequencies must be positive"},
        {"order before sign", {{-5, 0}, {-10, 0}}, "cal points must be strictly increasing in frequency"},
        {"later pair", {{10, 0}, {20, 0}, {15, 0}}, "cal points must be strictly increasing in frequency"},
        {"nan frequency", {{10, 0}, {nan, 0}}, "cal points must be strictly increasing in frequency"},
        {"valid, dB not checked", {{10, nan}, {20, 1e30f}}, nullptr},
    };
    for (const auto& c : cases) {
        auto st = validate_cal_curve(curve_of(c.points));
        if (c.expected == nullptr) {
            EXPECT_TRUE(st.ok()) << c.name;
        } else {
            ASSERT_FALSE(st.ok()) << c.name;
            EXPECT_EQ(st.error().chain().size(), 1u) << c.name;
            EXPECT_EQ(st.error().message(), c.expected) << c.name;
            // The builder refuses each invalid curve with the validator's message.
            auto built = build_cal_gain_table(curve_of(c.points));
            ASSERT_FALSE(built.ok()) << c.name;
            EXPECT_EQ(built.error().message(), c.expected) << c.name;
        }
    }
}

TEST(CalGainTable, FlatCurveGivesUnityEverywhere) {
    auto t = build_cal_gain_table(curve_of({{20, 0}, {20000, 0}}, 7));
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->gains.size(), util::N_BINS);
    for (float g : t->gains) ASSERT_EQ(g, 1.0f);
    EXPECT_EQ(t->channel, 7);
}

TEST(CalGainTable, HoldsTheEndPointsFlat) {
    auto t = build_cal_gain_table(curve_of({{100, -6}, {1000, 6}, {20000, 3}}));
    ASSERT_TRUE(t.ok());
    const float low = std::pow(10.0f, -6.0f / 20.0f);
    const float high = std::pow(10.0f, 3.0f / 20.0f);
    // Bin 34 is 99.61 Hz, still below the first point at 100 Hz, so it holds the first point's
    // gain.
    for (std::size_t i = 0; i <= 34; ++i) EXPECT_EQ(t->gains[i], low) << i;
    EXPECT_GT(t->gains[35], low);  // 102.54 Hz: the first interpolated bin
    // Bin 6826 is 19998.05 Hz, just inside the last segment, so it is interpolated. Bin 6827 is
    // 20000.98 Hz and holds the last gain.
    EXPECT_NE(t->gains[6826], high);
    for (std::size_t i = 6827; i < util::N_BINS; ++i) EXPECT_EQ(t->gains[i], high) << i;
}

TEST(CalGainTable, InterpolatesInLogFrequency) {
    auto t = build_cal_gain_table(curve_of({{100, -6}, {1000, 6}}));
    ASSERT_TRUE(t.ok());
    // Every seventh bin from 35 (102.5 Hz) to 336 (984.4 Hz) lies inside the single segment. A
    // rise of 12 dB over a tenfold span gives dB = -6 + 12·log10(f/100).
    for (std::size_t i = 35; i < 341; i += 7) {
        const double f = bin_hz(i);
        const double db = -6.0 + 12.0 * std::log(f / 100.0) / std::log(10.0);
        EXPECT_NEAR(20.0 * std::log10(t->gains[i]), db, 1e-4) << i;
    }
    // The 0 dB crossing sits at the geometric mean, 316.23 Hz (between bins 107 and 108).
    EXPECT_LT(t->gains[107], 1.0f);
    // Bin 107 is 313.48 Hz, just under the crossing; bin 108 is 316.41 Hz, just over it.
    EXPECT_GT(t->gains[108], 1.0f);
}

TEST(CalGainTable, PointOnABinGivesItsValue) {
    // 2.9296875 * 1024 = 3000 Hz exactly.
    auto t = build_cal_gain_table(curve_of({{1000, 0}, {3000, 4.5f}, {9000, -2}}));
    ASSERT_TRUE(t.ok());
    EXPECT_NEAR(20.0 * std::log10(t->gains[1024]), 4.5, 1e-5);
}

TEST(CalGainTable, GainsNeverFallBelowTheFloor) {
    auto t = build_cal_gain_table(curve_of({{20, -500}, {20000, -500}}));
    ASSERT_TRUE(t.ok());
    // -500 dB would be 1e-25, which is below the floor, so every bin is clamped to 1e-20.
    for (float g : t->gains) ASSERT_EQ(g, 1e-20f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Bin 0 is below 20 Hz and holds the NaN point; the last bin is past 20000 Hz and holds the
    // infinite one.
    auto odd = build_cal_gain_table(curve_of({{20, nan}, {20000, inf}}));
    ASSERT_TRUE(odd.ok());
    EXPECT_EQ(odd->gains[0], 1e-20f);        // NaN gain is floored
    EXPECT_EQ(odd->gains[util::N_BINS - 1], inf);  // an infinite gain stays
}

TEST(CalGainTable, IsBitReproducible) {
    CalCurve c = curve_of({{20, 1.3f}, {55.5f, -0.7f}, {1234, 2.25f}, {8000, -3.1f}, {19000, 0.4f}});
    auto a = build_cal_gain_table(c);
    auto b = build_cal_gain_table(c);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(0, std::memcmp(a->gains.data(), b->gains.data(), util::N_BINS * sizeof(float)));
    // A bin in the middle of a segment, computed step by step in single precision.
    const std::size_t i = 300;
    const float f = bin_hz(i);
    // Bin 300 is 878.91 Hz, between the 55.5 and 1234 Hz points. Exact equality needs the build to
    // produce the same float as these steps: natural logs, then t, then linear dB, then powf.
    const float t = (std::log(f) - std::log(55.5f)) / (std::log(1234.0f) - std::log(55.5f));
    const float g = (2.25f - -0.7f) * t + -0.7f;
    EXPECT_EQ(a->gains[i], std::pow(10.0f, g / 20.0f));
}

}  // namespace
}  // namespace cvsb::registry
