// The single-instance lock: "instance.lock" in the per-user folder, locked for the
// life of the service. A second start retries every 300 ms for 6 s, then tells the
// user that the program is already running.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/file_lock.hpp"
#include "util/error.hpp"

namespace cvsb {

inline constexpr std::chrono::milliseconds kLockRetryEvery{300};
inline constexpr std::chrono::seconds kLockRetryFor{6};

inline constexpr const char* kAlreadyRunningTitle = "Corvella Sonobridge";
inline constexpr const char* kAlreadyRunningText =
    "The Sonobridge is already running.\n\nCheck the system tray (the blue CV icon) and pick "
    "\"Open Status / Show Window\".";

// Time and sleeping, injectable so tests of the retry run in virtual time.
struct LockClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
LockClock system_lock_clock();

// Takes the lock on `dir`/instance.lock, retrying while another process holds it.
// nullopt: still held after the retries (the caller tells the user and exits 0).
// Errors: "open <path>" or "lock <path>" over the system's error.
Result<std::optional<platform::LockedFile>> acquire_instance_lock(const std::filesystem::path& dir,
                                                                 const LockClock& clock = system_lock_clock());

// The "already running" message box (or its text on standard error).
void show_already_running();

}  // namespace cvsb
