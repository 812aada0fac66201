// The hand-over of the stream between connections.
#include "log/logging.hpp"
#include "transport/stream_owner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cvsb::transport {
namespace {

using util::WatchEvent;

TEST(StreamOwner, ClaimingTheStreamEvictsOnlyALiveEarlierOwner) {
    auto slot = std::make_shared<StreamOwnerSlot>();
    auto claim = [&](util::WatchSender<bool> tx) {
        StreamClaim c{slot, std::move(tx)};
        return claim_stream(c);
    };
    auto [a_tx, a_rx] = util::make_watch<bool>(false);
    auto [b_tx, b_rx] = util::make_watch<bool>(false);
    auto [c_tx, c_rx] = util::make_watch<bool>(false);

    cvsb::logging::start_capture();
    EXPECT_FALSE(claim(std::move(a_tx)));  // first owner: nobody to evict
    EXPECT_TRUE(claim(std::move(b_tx)));
    std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(a_rx.take_event(), WatchEvent::Changed);
    EXPECT_TRUE(a_rx.current());
    EXPECT_THAT(log, ::testing::HasSubstr("evicting previous streaming connection — newest tab wins"));

    { auto gone = std::move(b_rx); }  // B has already closed
    cvsb::logging::start_capture();
    EXPECT_FALSE(claim(std::move(c_tx)));
    log = cvsb::logging::end_capture();
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("evicting")));

    // Once the server has stopped, the slot evicts nobody.
    close_stream_owner_slot(*slot);
    EXPECT_EQ(c_rx.take_event(), WatchEvent::Closed);
    auto [d_tx, d_rx] = util::make_watch<bool>(false);
    EXPECT_FALSE(claim(std::move(d_tx)));
    EXPECT_EQ(d_rx.take_event(), WatchEvent::Closed);
}

}  // namespace
}  // namespace cvsb::transport
