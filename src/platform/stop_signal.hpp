// SIGINT and SIGTERM as a request to stop: blocked in every thread (call before any
// thread starts, so threads inherit the mask) and taken synchronously by the waiter.
// SIGPIPE is ignored: a closed standard output or peer is an error value, not a kill.
#pragma once

namespace cvsb::platform {

// Blocks SIGINT and SIGTERM in the calling thread and in threads it starts later.
void block_stop_signals();
// Sets SIGPIPE to be ignored process-wide.
void ignore_broken_pipe();
// Waits until SIGINT or SIGTERM arrives; returns the signal number.
int wait_for_stop_signal();

}  // namespace cvsb::platform
