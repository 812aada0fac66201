// The one-slot hand-off between two tasks: the producer stays at most one item
// ahead, and each side learns when the other is gone.
#include "util/handoff.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace cvsb::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The producer never gets more than one item ahead, every item arrives in
// order, and the consumer learns when the producer is done.
TEST(Handoff, ItemsArriveInOrderWithTheProducerOneAhead) {
    asio::io_context ioc;
    auto [out, in] = make_handoff<int>();
    std::vector<int> got;
    int max_ahead = 0;
    int produced = 0;
    asio::co_spawn(
        ioc,
        [&, out = std::move(out)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                EXPECT_TRUE(co_await out.put(i));
                produced = i + 1;
            }
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [&, in = std::move(in)]() mutable -> asio::awaitable<void> {
            for (;;) {
                if (auto v = in.try_take()) {
                    got.push_back(*v);
                    max_ahead = std::max(max_ahead, produced - static_cast<int>(got.size()));
                    continue;
                }
                if (in.closed()) co_return;
                co_await wait_ready(in);
            }
        },
        asio::detached);
    ioc.run();
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
    EXPECT_LE(max_ahead, 1);
}

TEST(Handoff, APutWaitingForRoomEndsWhenTheConsumerGoes) {
    asio::io_context ioc;
    auto [out, in] = make_handoff<std::string>();
    std::vector<bool> results;
    asio::co_spawn(
        ioc,
        [&, out = std::move(out)]() mutable -> asio::awaitable<void> {
            results.push_back(co_await out.put("first"));   // the slot was empty
            results.push_back(co_await out.put("second"));  // waits: nobody takes "first"
        },
        asio::detached);
    ioc.run_for(20ms);
    EXPECT_EQ(results, std::vector<bool>{true});
    in.release();
    ioc.restart();
    ioc.run();
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

// What is left in the slot is still taken after the producer went; closed()
// says so only once it is taken.
TEST(Handoff, TheLastItemOutlivesItsProducer) {
    asio::io_context ioc;
    auto [out, in] = make_handoff<int>();
    bool put = false;
    asio::co_spawn(
        ioc, [&, out = std::move(out)]() mutable -> asio::awaitable<void> { put = co_await out.put(7); },
        asio::detached);
    ioc.run();
    EXPECT_TRUE(put);
    EXPECT_FALSE(in.closed());
    EXPECT_EQ(in.try_take(), 7);
    EXPECT_TRUE(in.closed());
    EXPECT_EQ(in.try_take(), std::nullopt);

    // A receiver waiting for an item wakes when the producer goes.
    auto [out2, in2] = make_handoff<int>();
    bool woke = false;
    asio::co_spawn(
        ioc, [&, in2 = std::move(in2)]() mutable -> asio::awaitable<void> {
            co_await wait_ready(in2);
            woke = in2.closed();
        },
        asio::detached);
    ioc.restart();
    ioc.run_for(20ms);
    EXPECT_FALSE(woke);
    out2.release();
    ioc.restart();
    ioc.run();
    EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace cvsb::util
