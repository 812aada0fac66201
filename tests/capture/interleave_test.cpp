#include "capture/interleave.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/capture_fixture.hpp"

namespace cvsb::capture {
namespace {

using capture_test::sine_block;

TEST(LoudestInputPicker, WindowsAndTies) {
    {  // equal energy: the lower input wins
        LoudestInputPicker p(3);
        std::vector<float> block = {0.5f, 0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
        p.observe(block);
        EXPECT_EQ(p.selected, 0);
    }
    {  // signal only after three silent windows: locks in the fourth
        LoudestInputPicker p(2);
        std::vector<float> quiet(2 * 1000, 0.0f);
        int windows = 0;
        for (int b = 0; b < 72; ++b) {  // 72 blocks of 1000 frames = three 24000-frame windows
            p.observe(quiet);
            windows += p.frames_seen == 0;
        }
        EXPECT_EQ(windows, 3);
        EXPECT_FALSE(p.locked);
        auto loud = sine_block(1000, 2, 1, 0.01);
        for (int b = 0; b < 23; ++b) p.observe(loud);
        EXPECT_FALSE(p.locked);
        p.observe(loud);
        EXPECT_TRUE(p.locked);
        EXPECT_EQ(p.selected, 1);
    }
    {  // a window whose strongest input stays below -80 dBFS starts over at input 0
        LoudestInputPicker p(2);
        auto faint = sine_block(24000, 2, 1, 1e-5);
        p.observe(faint);
        EXPECT_FALSE(p.locked);
        EXPECT_EQ(p.selected, 0);
        EXPECT_EQ(p.energy[1], 0.0);
    }
}

}  // namespace
}  // namespace cvsb::capture
