// The hand-over of the stream between connections.
#include "log/logging.hpp"
#include "support/log_text.hpp"
#include "transport/stream_owner.hpp"

#include <atomic>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cvsb::transport {
namespace {

using util::WatchEvent;

TEST(StreamOwner, ClaimingTheStreamEvictsOnlyALiveEarlierOwner) {
    auto slot = std::make_shared<StreamOwnerSlot>();
    auto claim = [&](util::WatchSender<bool> tx) {
        StreamClaim c{slot, std::move(tx)};
        return claim_stream(c) != Takeover::None;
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
    slot->close();
    EXPECT_EQ(c_rx.take_event(), WatchEvent::Closed);
    auto [d_tx, d_rx] = util::make_watch<bool>(false);
    EXPECT_FALSE(claim(std::move(d_tx)));
    EXPECT_EQ(d_rx.take_event(), WatchEvent::Closed);
}

// Past the budget a takeover evicts all the same, but says nothing, and tells
// the evicted connection to end without a word too.
TEST(StreamOwner, TakeoversPastTheBudgetEvictQuietlyAndAreCounted) {
    auto slot = std::make_shared<StreamOwnerSlot>();
    PeerLog budget(2);
    std::vector<util::WatchReceiver<bool>> receivers;
    std::vector<std::shared_ptr<std::atomic<bool>>> quiet;
    std::vector<Takeover> outcomes;
    cvsb::logging::start_capture();
    for (int i = 0; i < 5; ++i) {
        auto [tx, rx] = util::make_watch<bool>(false);
        receivers.push_back(std::move(rx));
        StreamClaim c{slot, std::move(tx)};
        quiet.push_back(c.quiet);
        outcomes.push_back(claim_stream(c, &budget));
    }
    budget.report_all();
    const std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(outcomes, (std::vector<Takeover>{Takeover::None, Takeover::Logged, Takeover::Logged, Takeover::Quiet,
                                               Takeover::Quiet}));
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(receivers[i].current()) << i;  // every earlier owner was evicted
        EXPECT_EQ(quiet[i]->load(), i >= 2) << i;
    }
    EXPECT_FALSE(quiet[4]->load());
    EXPECT_EQ(testing::count_of(log, "evicting previous"), 2u) << log;
    EXPECT_THAT(log, ::testing::HasSubstr("stream takeovers not logged (60s aggregate) suppressed=2\n"));
}

}  // namespace
}  // namespace cvsb::transport
