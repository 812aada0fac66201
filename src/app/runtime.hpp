// The async runtime: one io_context driven by one worker thread (named
// "cvsb-runtime"), to which other threads (the main thread) hand the portal
// server's start and stop as awaitables. The portal's work is a few frames a
// second and short exchanges with peers: one thread serves it, and a message
// from the pipeline wakes that one thread once instead of handing the work from
// one idle worker to the next.
#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

private:
    explicit Runtime(unsigned workers);
    boost::asio::io_context ctx_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> workers_;
};

}  // namespace cvsb::app
