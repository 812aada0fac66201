#include "app/runtime.hpp"

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "platform/thread_name.hpp"

namespace cvsb::app {
namespace {

using Worker = std::pair<std::string, std::thread::id>;

boost::asio::awaitable<Worker> worker_after_a_timer() {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return Worker{platform::current_thread_name(), std::this_thread::get_id()};
}

// As the service hands the runtime its work: spawned on its context, waited for.
template <class T>
std::future<T> spawn_on(Runtime& rt, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt.context(), std::move(task), boost::asio::use_future);
}

TEST(Runtime, RunsTasksOnItsNamedWorker) {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok()) << rt.error().chain_text();
    const Worker first = spawn_on(**rt, worker_after_a_timer()).get();
    EXPECT_EQ(first.first, "cvsb-runtime");
    EXPECT_NE(first.second, std::this_thread::get_id());
    EXPECT_EQ(spawn_on(**rt, worker_after_a_timer()).get(), first);  // still serving
}

// One worker serves the portal; the main thread and other threads hand it work.
TEST(Runtime, OneWorkerServesTasksPostedFromOtherThreads) {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    std::vector<std::future<Worker>> workers;
    std::vector<std::thread> posters;
    std::mutex mu;
    for (int i = 0; i < 4; ++i) {
        posters.emplace_back([&] {
            auto f = spawn_on(**rt, worker_after_a_timer());
            std::lock_guard lock(mu);
            workers.push_back(std::move(f));
        });
    }
    for (auto& t : posters) t.join();
    std::set<std::thread::id> threads;
    for (auto& f : workers) {
        const Worker w = f.get();
        EXPECT_EQ(w.first, "cvsb-runtime");
        threads.insert(w.second);
    }
    EXPECT_EQ(threads.size(), 1u);
}

TEST(Runtime, HandsBackErrorValues) {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    auto task = []() -> boost::asio::awaitable<Status> { co_return Error("port taken"); };
    Status s = spawn_on(**rt, task()).get();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "port taken");
}

}  // namespace
}  // namespace cvsb::app
