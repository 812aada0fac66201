// The shared ready-wait, with every kind of source waited on at once.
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
            [&resumed, &full = full]() -> asio::awaitable<void> {
                co_await full.put(1);
                co_await full.put(2);  // waits for room until the end
                ++resumed;
            },
            asio::detached);
        ioc.run_for(20ms);
    }
    // The bindings are named: clang 14 captures no structured binding.
    std::thread later([&btx = btx, &wtx = wtx, &hout = hout, &taker = taker] {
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
