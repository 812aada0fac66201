// The single-value signal and the hand-over of the stream between connections.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/connection_context.hpp"
#include "util/watch.hpp"

namespace cvsb {
namespace {

namespace asio = boost::asio;
using util::WatchEvent;
using namespace std::chrono_literals;

class WatchTest : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> a) {
        auto fut = asio::co_spawn(ioc_, std::move(a), asio::use_future);
        ioc_.restart();
        ioc_.run();
        return fut.get();
    }
    asio::io_context ioc_;
};

TEST_F(WatchTest, ChangesAreSeenOnceAndCloseAfterTheLastChange) {
    auto [tx, rx] = util::make_watch<bool>(ioc_.get_executor(), false);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(tx.send(false));
    EXPECT_TRUE(tx.send(true));  // two sends before a wait count as one change
    EXPECT_EQ(run(rx.changed()), WatchEvent::Changed);
    EXPECT_TRUE(rx.current());
    EXPECT_FALSE(rx.has_changed());

    // A change sent while waiting wakes the receiver; a release of the sender closes it.
    std::thread sender([&tx] {
        std::this_thread::sleep_for(20ms);
        tx.send(false);
    });
    EXPECT_EQ(run(rx.changed()), WatchEvent::Changed);
    sender.join();
    EXPECT_FALSE(rx.current());
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(rx.changed()), WatchEvent::Closed);
    EXPECT_EQ(run(rx.changed()), WatchEvent::Closed);
}

TEST_F(WatchTest, SendFailsOnceTheReceiverIsGoneAndWaitsCanBeCancelled) {
    auto [tx, rx] = util::make_watch<bool>(ioc_.get_executor(), false);
    using namespace asio::experimental::awaitable_operators;
    auto race = [](util::WatchReceiver<bool>& r) -> asio::awaitable<std::size_t> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        auto v = co_await (r.changed() || t.async_wait(asio::use_awaitable));
        co_return v.index();
    };
    EXPECT_EQ(run(race(rx)), 1u);  // the timer won, the wait was withdrawn
    EXPECT_TRUE(tx.send(true));
    EXPECT_EQ(run(race(rx)), 0u);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(true));
}

TEST_F(WatchTest, ClaimingTheStreamEvictsOnlyALiveEarlierOwner) {
    auto slot = std::make_shared<transport::StreamOwnerSlot>();
    auto claim = [&](util::WatchSender<bool> tx) {
        transport::StreamClaim c{slot, std::move(tx)};
        return transport::claim_stream(c);
    };
    auto [a_tx, a_rx] = util::make_watch<bool>(ioc_.get_executor(), false);
    auto [b_tx, b_rx] = util::make_watch<bool>(ioc_.get_executor(), false);
    auto [c_tx, c_rx] = util::make_watch<bool>(ioc_.get_executor(), false);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(claim(std::move(a_tx)));  // first owner: nobody to evict
    EXPECT_TRUE(claim(std::move(b_tx)));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(run(a_rx.changed()), WatchEvent::Changed);
    EXPECT_TRUE(a_rx.current());
    EXPECT_THAT(log, ::testing::HasSubstr("evicting previous streaming connection — newest tab wins"));

    { auto gone = std::move(b_rx); }       // B has already closed
    testing::internal::CaptureStdout();
    EXPECT_FALSE(claim(std::move(c_tx)));
    log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("evicting")));

    // Once the server has stopped, the slot evicts nobody.
    {
        std::lock_guard lock(slot->mutex);
        slot->sender.reset();
        slot->closed = true;
    }
    EXPECT_EQ(run(c_rx.changed()), WatchEvent::Closed);
    auto [d_tx, d_rx] = util::make_watch<bool>(ioc_.get_executor(), false);
    EXPECT_FALSE(claim(std::move(d_tx)));
    EXPECT_EQ(run(d_rx.changed()), WatchEvent::Closed);
}

}  // namespace
}  // namespace cvsb
