// The single-instance lock: "instance.lock" in the per-user folder, locked for the
// life of the service. A second start retries every 300 ms for 6 s, then tells the
// user that the program is already running; a stop request (Ctrl+C, SIGTERM)
// during the retries ends the wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/file_lock.hpp"
#include "util/error.hpp"

namespace cvsb::registry {

inline constexpr std::chrono::milliseconds kLockRetryEvery{300};
inline constexpr std::chrono::seconds kLockRetryFor{6};

inline constexpr const char* kAlreadyRunningTitle = "Corvella Sonobridge";
inline constexpr const char* kAlreadyRunningText =
    "The Sonobridge is already running.\n\nCheck the system tray (the red icon with a white note) and pick "
    "\"Open Status / Show Window\".";

// Time and the pause between attempts, injectable so tests of the retry run in
// virtual time. `wait` returns true when a stop was requested during the pause.
struct LockClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<bool(std::chrono::milliseconds)> wait;
};
// The steady clock, and pauses that end early on SIGINT or SIGTERM (the calling
// thread must have them blocked; the one that arrived is taken).
LockClock system_lock_clock();

// The lock file in the per-user folder `dir`.
std::filesystem::path instance_lock_path(const std::filesystem::path& dir);

struct InstanceLock {
    enum class Outcome : std::uint8_t {
        Taken,          // `file` holds the lock
        HeldElsewhere,  // still held after the retries: tell the user, exit 0
        Stopped,        // a stop request ended the retries: exit 0, tell nobody
    };
    Outcome outcome = Outcome::HeldElsewhere;
    platform::LockedFile file;
};

// Takes the lock on `dir`/instance.lock, retrying while another process holds it;
// `on_held` runs each time the lock is found held, before the pause.
// Errors: "open <path>" or "lock <path>" over the system's error.
Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& dir,
                                           const LockClock& clock = system_lock_clock(),
                                           const std::function<void()>& on_held = {});

// Whether a running program holds the lock on `dir` now: one attempt, released at
// once when it succeeds. A lock file that cannot be opened counts as not held.
bool instance_lock_held(const std::filesystem::path& dir);

// The "already running" message box (or its text on standard error).
void show_already_running();

}  // namespace cvsb::registry
