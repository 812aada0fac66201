#include "util/broadcast.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "util/async_wait.hpp"

namespace asio = boost::asio;
using cvsb::util::make_broadcast;
using cvsb::util::RecvStatus;

TEST(Broadcast, SlowReceiverIsToldHowManyItWasSkippedThenGetsOldestHeld) {
    auto [tx, rx0] = make_broadcast<int>(128);
    auto rx = tx.subscribe();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(tx.send(i));

    auto r = rx.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Lagged);
    EXPECT_EQ(r.skipped, 72u);
    for (int want = 72; want < 200; ++want) {
        auto it = rx.try_recv();
        ASSERT_EQ(it.status, RecvStatus::Item) << want;
        EXPECT_EQ(*it.item, want);
    }
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(Broadcast, EveryReceiverGetsEveryItemInOrderAndLateSubscribersOnlyNewOnes) {
    auto [tx, first] = make_broadcast<int>(8);
    tx.send(1);
    auto late = tx.subscribe();
    tx.send(2);
    EXPECT_EQ(*first.try_recv().item, 1);
    EXPECT_EQ(*first.try_recv().item, 2);
    EXPECT_EQ(*late.try_recv().item, 2);
    EXPECT_EQ(late.try_recv().status, RecvStatus::Empty);
}

TEST(Broadcast, SendWithoutReceiversDiscards) {
    auto [tx, rx] = make_broadcast<int>(4);
    rx.reset();
    EXPECT_FALSE(tx.send(1));
    auto again = tx.subscribe();
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(*again.try_recv().item, 2);
}

TEST(Broadcast, ClosedOnlyAfterLastSenderIsGoneAndItemsAreDrained) {
    auto [tx, rx] = make_broadcast<int>(4);
    auto tx2 = tx;
    tx.send(5);
    tx.reset();
    EXPECT_EQ(*rx.try_recv().item, 5);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);  // tx2 still holds the channel open
    tx2.send(6);
    tx2.reset();
    EXPECT_EQ(*rx.try_recv().item, 6);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
    EXPECT_EQ(rx.add_waiter([] {}), 0u) << "a wait on the closed channel ends at once";
}

TEST(BroadcastAsync, CoroutineReceivesItemsSentFromAnotherThreadThenClosed) {
    asio::io_context io;
    auto [tx, rx] = make_broadcast<int>(128);
    std::vector<int> got;
    bool closed = false;
    asio::co_spawn(
        io,
        [&rx = rx, &got, &closed]() -> asio::awaitable<void> {
            for (;;) {
                auto r = rx.try_recv();
                if (r.status == RecvStatus::Empty) {
                    co_await cvsb::util::wait_ready(rx);
                    continue;
                }
                if (r.status == RecvStatus::Closed) {
                    closed = true;
                    co_return;
                }
                if (r.status == RecvStatus::Item) got.push_back(*r.item);
            }
        },
        asio::detached);
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 50; ++i) {
            tx.send(i);
            if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    io.run();
    producer.join();
    ASSERT_TRUE(closed);
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST(BroadcastAsync, WaitLosesRaceToTimerAndTakesNothing) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [tx, rx] = make_broadcast<int>(8);
    int winner = -1;
    asio::co_spawn(
        io,
        [&rx = rx, &winner]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            auto res = co_await (cvsb::util::wait_ready(rx) || timer.async_wait(asio::use_awaitable));
            winner = static_cast<int>(res.index());
        },
        asio::detached);
    io.run();
    EXPECT_EQ(winner, 1);
    tx.send(9);
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Item);
    EXPECT_EQ(*r.item, 9);
}

TEST(BroadcastAsync, SendAfterContextIsGoneIsHarmless) {
    auto [tx, rx] = make_broadcast<int>(8);
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&rx = rx]() -> asio::awaitable<void> {
                (void)co_await cvsb::util::wait_ready(rx);
            },
            asio::detached);
        io.run_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(tx.send(1));
}

TEST(Broadcast, ASubscriberDoesNotKeepTheChannelOpen) {
    auto [tx, rx] = make_broadcast<int>(4);
    auto subscriber = tx.subscriber();
    auto early = subscriber.subscribe();
    tx.send(1);
    EXPECT_EQ(*early.try_recv().item, 1);
    tx.reset();
    rx.reset();
    EXPECT_EQ(early.try_recv().status, RecvStatus::Closed);
    auto late = subscriber.subscribe();
    EXPECT_EQ(late.try_recv().status, RecvStatus::Closed);
}
