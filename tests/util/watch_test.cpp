// The single-value change notification.
#include "util/watch.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/run_awaitable.hpp"

namespace cvsb::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using WatchTest = test_support::IoContextTest;

TEST_F(WatchTest, ChangesAreSeenOnceAndCloseAfterTheLastChange) {
    auto [tx, rx] = make_watch<bool>(false);
    EXPECT_EQ(rx.take_event(), std::nullopt);
    EXPECT_TRUE(tx.send(false));
    EXPECT_TRUE(tx.send(true));  // two sends before a look count as one change
    EXPECT_EQ(run(rx.changed()), WatchEvent::Changed);
    EXPECT_TRUE(rx.current());
    EXPECT_EQ(rx.take_event(), std::nullopt);

    // A change sent while waiting wakes the receiver; a release of the sender closes it.
    std::thread sender([&tx = tx] {  // named: clang 14 captures no structured binding
        std::this_thread::sleep_for(20ms);
        tx.send(false);
    });
    EXPECT_EQ(run(rx.changed()), WatchEvent::Changed);
    sender.join();
    EXPECT_FALSE(rx.current());
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(rx.changed()), WatchEvent::Closed);
    EXPECT_EQ(rx.take_event(), WatchEvent::Closed);
}

TEST_F(WatchTest, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_watch<bool>(false);
    EXPECT_TRUE(tx.send(true));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(true));
    EXPECT_FALSE(tx.receiver_alive());
}

// A wait that loses a race takes nothing: the change is still there afterwards,
// also when it arrived while the losing wait was being withdrawn.
TEST_F(WatchTest, LosingARaceTakesNothing) {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = make_watch<int>(0);
    auto race = [](WatchReceiver<int>& r) -> asio::awaitable<std::size_t> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        auto v = co_await (wait_ready(r) || t.async_wait(asio::use_awaitable));
        co_return v.index();
    };
    EXPECT_EQ(run(race(rx)), 1u);  // the timer won, the wait was withdrawn
    EXPECT_TRUE(tx.send(1));
    EXPECT_EQ(run(race(rx)), 0u);
    EXPECT_EQ(rx.take_event(), WatchEvent::Changed);
    EXPECT_EQ(rx.current(), 1);

    // Both ready at once: whichever wins, the change is still to be taken.
    auto both = [](WatchReceiver<int>& r) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 0ms);
        co_await (t.async_wait(asio::use_awaitable) || wait_ready(r));
    };
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(tx.send(i));
        run(both(rx));
        EXPECT_EQ(rx.take_event(), WatchEvent::Changed) << i;
    }
}

}  // namespace
}  // namespace cvsb::util
