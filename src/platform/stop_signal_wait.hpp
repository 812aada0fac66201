// Waiting for SIGINT or SIGTERM with a time limit, so the main thread can look
// at other stop requests between waits. The signals must already be blocked
// (platform/stop_signal.hpp).
#pragma once

#include <chrono>
#include <optional>

namespace cvsb::platform {

// The signal that arrived within `limit`, or none.
std::optional<int> wait_for_stop_signal_for(std::chrono::milliseconds limit);

}  // namespace cvsb::platform
