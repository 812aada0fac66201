/*
 * Checks that a label table answers an index past its end with nothing, and reports the entry
 * whose last flag is set as the listening position. Also checks that replace resets both.
 */
#include "registry/channel_labels.hpp"

#include <gtest/gtest.h>

namespace cvsb::registry {
namespace {

TEST(ChannelLabels, TableReadsStopAtItsEnd) {
    const ChannelLabel left{"Left", "front", false};
    ChannelLabelTable table({left, ChannelLabel{std::nullopt, std::nullopt, true}});
    EXPECT_EQ(table.label(0), left);
    EXPECT_EQ(table.label(2), std::nullopt);
    EXPECT_EQ(table.listening_position(), 1u);
    table.replace({ChannelLabel{"Left", std::nullopt, false}});
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.listening_position(), std::nullopt);
}

}  // namespace
}  // namespace cvsb::registry
