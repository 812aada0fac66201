#include "app/runtime.hpp"

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "platform/thread_name.hpp"

namespace cvsb::app {
namespace {

boost::asio::awaitable<std::string> worker_name_after_a_timer() {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return platform::current_thread_name();
}

TEST(Runtime, BlockOnRunsTheTaskOnANamedWorker) {
    auto rt = Runtime::build(2);
    ASSERT_TRUE(rt.ok()) << rt.error().chain_text();
    EXPECT_EQ((*rt)->worker_count(), 2u);
    EXPECT_EQ((*rt)->block_on(worker_name_after_a_timer()), "cvsb-runtime");
    EXPECT_EQ((*rt)->block_on(worker_name_after_a_timer()), "cvsb-runtime");  // still serving
}

// One worker serves the portal; the main thread and other threads hand it work.
TEST(Runtime, OneWorkerServesTasksPostedFromOtherThreads) {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    EXPECT_EQ((*rt)->worker_count(), 1u);
    std::vector<std::future<std::string>> names;
    std::vector<std::thread> posters;
    std::mutex mu;
    for (int i = 0; i < 4; ++i) {
        posters.emplace_back([&] {
            auto f = boost::asio::co_spawn((*rt)->context(), worker_name_after_a_timer(), boost::asio::use_future);
            std::lock_guard lock(mu);
            names.push_back(std::move(f));
        });
    }
    for (auto& t : posters) t.join();
    for (auto& f : names) EXPECT_EQ(f.get(), "cvsb-runtime");
}

TEST(Runtime, BlockOnHandsBackErrorValues) {
    auto rt = Runtime::build(1);
    ASSERT_TRUE(rt.ok());
    auto task = []() -> boost::asio::awaitable<Status> { co_return Error("port taken"); };
    Status s = (*rt)->block_on(task());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "port taken");
}

}  // namespace
}  // namespace cvsb::app
