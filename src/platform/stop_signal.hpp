// SIGINT and SIGTERM as a request to stop: blocked in every thread (call before any
// thread starts, so threads inherit the mask) and taken synchronously by the waiter.
// SIGPIPE is ignored: a closed standard output or peer is an error value, not a kill.
// A copy of the program can ask another it started to stop the same way (on
// Windows, which has no signals to send, through a named event of the other's,
// made by its block_stop_signals: only the same user can set it).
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
// Asks process `pid`, a copy of this program that this one started, to stop as a
// stop signal would (it takes the request as SIGTERM). Before that copy has
// blocked the stop signals, on Linux the signal ends it at once; on Windows it
// cannot be asked yet. False when it could not be asked.
bool ask_process_to_stop(int pid);

}  // namespace cvsb::platform
