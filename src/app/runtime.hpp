// The async runtime: one io_context driven by one worker thread per logical
// processor (threads named "cvsb-runtime"), and block_on to run an awaitable to
// completion from a thread outside the runtime (the main thread).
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

namespace cvsb {

inline constexpr const char* kRuntimeThreadName = "cvsb-runtime";

class Runtime {
public:
    // Starts `workers` threads (0 = one per logical processor). Fails with the
    // system's error text when a thread cannot be started.
    static Result<std::unique_ptr<Runtime>> build(unsigned workers = 0);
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
    Runtime();
    boost::asio::io_context ctx_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> workers_;
};

}  // namespace cvsb
