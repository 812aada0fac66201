#include "util/float_text.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace cvsb::util {
namespace {

TEST(FloatText, BothLayoutsFromTheShortestDigits) {
    struct Case {
        float v;
        const char* diagnostic;
        const char* json;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {0.0f, "0.0", "0.0"},           {-0.0f, "-0.0", "-0.0"},        {20.0f, "20.0", "20.0"},
        {0.5f, "0.5", "0.5"},           {-1.25f, "-1.25", "-1.25"},     {0.1f, "0.1", "0.1"},
        {1e-4f, "0.0001", "0.0001"},    {1e-5f, "1e-5", "0.00001"},     {1e-7f, "1e-7", "1e-7"},
        {1e13f, "10000000000000.0", "1e13"},                             {1e16f, "1e16", "1e16"},
        {1e20f, "1e20", "1e20"},        {inf, "inf", "null"},           {-inf, "-inf", "null"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_text(c.v), c.diagnostic) << c.diagnostic;
        EXPECT_EQ(json_float_text(c.v), c.json) << c.json;
    }
    // Doubles keep their own shortest digits.
    EXPECT_EQ(float_text(0.1), "0.1");
    EXPECT_EQ(float_text(2.5e16), "2.5e16");
}

}  // namespace
}  // namespace cvsb::util
