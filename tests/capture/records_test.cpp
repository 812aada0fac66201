#include "capture/records.hpp"

#include <gtest/gtest.h>

namespace cvsb::capture {
namespace {

TEST(ChannelPick, Describe) {
    EXPECT_EQ(describe_channel_pick(0, 0, false), "mono");
    EXPECT_EQ(describe_channel_pick(1, 0, true), "mono");
    EXPECT_EQ(describe_channel_pick(2, 1, true), "ch 1 of 2 (locked on signal)");
    EXPECT_EQ(describe_channel_pick(8, 0, false), "ch 0 of 8 (still listening)");
}

// input_uid writes the suffix that input_uid_device reads back; nothing else is cut.
TEST(InputUid, DeviceIsReadBackFromTheLabel) {
    EXPECT_EQ(input_uid("UMC404HD 192k", 3), "UMC404HD 192k#ch3");
    for (const char* device : {"UMC404HD 192k", "Mic#ch", "A#ch1 B", "Mic#ch1x"})
        EXPECT_EQ(input_uid_device(input_uid(device, 12)), device) << device;
    const std::pair<const char*, const char*> cases[] = {
        {"Mic#ch12", "Mic"}, {"Mic#ch", "Mic#ch"},       {"Mic#ch1x", "Mic#ch1x"},
        {"Plain", "Plain"},  {"A#ch1 B#ch2", "A#ch1 B"},
    };
    for (const auto& [uid, name] : cases) EXPECT_EQ(input_uid_device(uid), name) << uid;
}

}  // namespace
}  // namespace cvsb::capture
