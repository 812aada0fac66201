// The shared ready-wait and the one-slot hand-off built on it.
#include "util/async_wait.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "util/broadcast.hpp"
#include "util/handoff.hpp"
#include "util/watch.hpp"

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

// The runtime goes away while coroutines wait on every kind of source, on a
// strand, with a race pending; the senders are released only afterwards, from
// another thread. Nothing may run, leak or touch freed memory (see the
// sanitizer build).
TEST(AsyncWait, ContextDestroyedWhileWaitingThenSourcesFire) {
    auto [btx, brx] = make_broadcast<int>(4);
    auto [wtx, wrx] = make_watch<bool>(false);
    auto [hout, hin] = make_handoff<int>();    // nothing is ever put
    auto [full, taker] = make_handoff<int>();  // nothing is ever taken
    std::atomic<int> resumed{0};
    {
        asio::io_context ioc;
        auto strand = asio::make_strand(ioc);
        asio::co_spawn(
            strand,
            [&, brx = std::move(brx), wrx = std::move(wrx), hin = std::move(hin)]() mutable -> asio::awaitable<void> {
                using namespace asio::experimental::awaitable_operators;
                co_await (wait_ready(brx) || wait_ready(wrx) || wait_ready(hin));
                ++resumed;
            },
            asio::detached);
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                co_await full.put(1);
                co_await full.put(2);  // waits for room until the end
                ++resumed;
            },
            asio::detached);
        ioc.run_for(20ms);
    }
    std::thread later([&] {
        btx.send(1);
        wtx.send(true);
        btx.reset();
        { auto gone = std::move(wtx); }
        hout.release();
        taker.release();
    });
    later.join();
    EXPECT_EQ(resumed.load(), 0);
}

}  // namespace
}  // namespace cvsb::util
