// The single-value signal: changes, closing, failed sends and withdrawn waits.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/run_awaitable.hpp"
#include "util/watch.hpp"

namespace cvsb {
namespace {

namespace asio = boost::asio;
using util::WatchEvent;
using namespace std::chrono_literals;

using WatchTest = test_support::IoContextTest;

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

}  // namespace
}  // namespace cvsb
