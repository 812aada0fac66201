// SIGINT and SIGTERM as a request to stop: blocked in every thread (call before any
// thread starts, so threads inherit the mask) and taken synchronously by the waiter.
// SIGPIPE is ignored: a closed standard output or peer is an error value, not a kill.
#pragma once

#include <chrono>
#include <optional>

namespace cvsb::platform {

// Blocks SIGINT and SIGTERM in the calling thread and in threads it starts later.
void block_stop_signals();
// Sets SIGPIPE to be ignored process-wide.
void ignore_broken_pipe();
// The stop signal that arrived within `limit` (taken off the pending set), or none.
// The signals must already be blocked, so the caller can look at other stop
// requests between waits.
std::optional<int> wait_for_stop_signal_for(std::chrono::milliseconds limit);

}  // namespace cvsb::platform
