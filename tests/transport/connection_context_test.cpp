// The places among the connections awaiting Hello.
#include "transport/connection_context.hpp"

#include <gtest/gtest.h>

namespace cvsb::transport {
namespace {

TEST(AwaitingHelloPlace, NoMoreThanTheLimitAndEachPlaceGivenBackOnce) {
    auto count = std::make_shared<std::atomic<int>>(0);
    std::vector<AwaitingHelloPlace> held;
    for (int i = 0; i < 3; ++i) {
        auto place = AwaitingHelloPlace::take(count, 3);
        ASSERT_TRUE(place) << i;
        held.push_back(std::move(*place));
    }
    EXPECT_FALSE(AwaitingHelloPlace::take(count, 3));
    held[0].release();
    held[0].release();  // a second release gives nothing back
    EXPECT_EQ(count->load(), 2);
    auto again = AwaitingHelloPlace::take(count, 3);
    ASSERT_TRUE(again);
    held.clear();  // destroyed places are given back too
    EXPECT_EQ(count->load(), 1);
    again.reset();
    EXPECT_EQ(count->load(), 0);
}

}  // namespace
}  // namespace cvsb::transport
