// The async runtime: one io_context driven by one worker thread (named
// "cvsb-runtime"), and block_on to run an awaitable to completion from a thread
// outside the runtime (the main thread). The portal's work is a few frames a
// second and short exchanges with peers: one thread serves it, and a message
// from the pipeline wakes that one thread once instead of handing the work from
// one idle worker to the next.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "util/error.hpp"

namespace cvsb::app {

inline constexpr const char* kRuntimeThreadName = "cvsb-runtime";
inline constexpr unsigned kRuntimeWorkers = 1;

class Runtime {
public:
    // Starts `workers` threads (at least one). Fails with the system's error
    // text when a thread cannot be started.
    static Result<std::unique_ptr<Runtime>> build(unsigned workers = kRuntimeWorkers);
    // Stops the context and joins every worker.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return ctx_; }
    boost::asio::io_context::executor_type executor() { return ctx_.get_executor(); }
    std::size_t worker_count() const { return workers_.size(); }

    // Runs `task` on the runtime and waits for its result. Never call from a
    // runtime worker. An exception escaping the task is rethrown here.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        auto fut = boost::asio::co_spawn(ctx_, std::move(task), boost::asio::use_future);
        return fut.get();
    }

private:
    explicit Runtime(unsigned workers);
    boost::asio::io_context ctx_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> workers_;
};

}  // namespace cvsb::app
