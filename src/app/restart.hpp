// Self-relaunch and the restart watchdog. A restart request ends the service in
// order and starts a fresh copy of the program; the watchdog bounds that
// orderly shut-down: if the process still lives after the grace period it
// relaunches and exits by itself. Only one successor is ever started per process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace cvsb {

inline constexpr std::chrono::milliseconds kRestartGrace{4000};
// Removed from the successor's environment (never set or read here).
inline constexpr const char* kTestRestartEnv = "CVSB_TEST_RESTART_MS";

// Starts a fresh copy of the program (no arguments, our environment less
// CVSB_TEST_RESTART_MS) at most once per process; failures are only logged.
void relaunch_helper();
// Starts the detached "cvsb-restart-watchdog" thread with the 4 s grace period.
void arm_restart_watchdog();
// The watchdog thread's body: sleep, warn, relaunch, exit with code 0.
[[noreturn]] void run_restart_watchdog(std::chrono::milliseconds grace);

// Seams that let tests drive the same steps without spawning or exiting.
struct RelaunchOps {
    std::function<Result<std::string>()> current_exe;
    std::function<std::vector<std::string>()> environment;
    std::function<Result<int>(const std::string& exe, const std::vector<std::string>& env)> spawn;
};
RelaunchOps real_relaunch_ops();
// relaunch_helper's steps against an explicit once-flag.
void relaunch_once(std::atomic<bool>& once, const RelaunchOps& ops);

struct WatchdogOps {
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void()> relaunch;
    std::function<void()> exit;  // never returns in the real program
};
void restart_watchdog_steps(std::chrono::milliseconds grace, const WatchdogOps& ops);
// Starts `body` on a detached thread named "cvsb-restart-watchdog"; WARN on failure.
void spawn_watchdog_thread(std::function<void()> body);

}  // namespace cvsb
