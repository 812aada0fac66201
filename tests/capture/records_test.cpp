#include "capture/records.hpp"

#include <gtest/gtest.h>

namespace cvsb::audio {
namespace {

TEST(ChannelPick, Describe) {
    EXPECT_EQ(describe_channel_pick(0, 0, false), "mono");
    EXPECT_EQ(describe_channel_pick(1, 0, true), "mono");
    EXPECT_EQ(describe_channel_pick(2, 1, true), "ch 1 of 2 (locked on signal)");
    EXPECT_EQ(describe_channel_pick(8, 0, false), "ch 0 of 8 (still listening)");
}

}  // namespace
}  // namespace cvsb::audio
