// Self-relaunch and the restart watchdog. A restart request ends the status
// window and hands the program over to a fresh copy: the service first checks
// that a new copy could take the single-instance lock, then releases the lock,
// starts the copy and waits until the copy holds the lock; only then does it
// end. When the copy cannot start, the program stays: the request is given up
// with a WARN and a reason for the window, and a later request tries again.
// The watchdog bounds the orderly end: if the process still lives after the
// grace period it completes the hand-over itself and exits, but never before a
// successor holds the lock. One request starts at most one successor, however
// many watchdogs and callers act on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_lock.hpp"
#include "util/error.hpp"

namespace cvsb {

inline constexpr std::chrono::milliseconds kRestartGrace{4000};
// How long a started copy may take to hold the lock before it counts as failed.
inline constexpr std::chrono::seconds kHandoverWait{15};
// How long a successor waits for the copy that started it to end.
inline constexpr std::chrono::seconds kPredecessorWait{10};
// Removed from the successor's environment (never set or read here).
inline constexpr const char* kTestRestartEnv = "CVSB_TEST_RESTART_MS";
// Set in the successor's environment to the pid of the copy that started it.
inline constexpr const char* kPredecessorEnv = "CVSB_RELAUNCHED_FROM";

// Seams that let tests drive the same steps without spawning or exiting.
struct RelaunchOps {
    std::function<Result<std::string>()> current_exe;
    std::function<std::vector<std::string>()> environment;
    std::function<Result<int>(const std::string& exe, const std::vector<std::string>& env)> spawn;
};
// Our own executable, no arguments, our environment less CVSB_TEST_RESTART_MS
// with kPredecessorEnv naming this process.
RelaunchOps real_relaunch_ops();
// Starts the copy at most once per `once` flag; failures are only logged.
// Returns the copy's pid when this call started it.
std::optional<int> relaunch_once(std::atomic<bool>& once, const RelaunchOps& ops);

// What a hand-over does besides starting the copy.
struct HandoverOps {
    // Why a new copy could not start now (it could not open the lock file, say),
    // or none.
    std::function<std::optional<std::string>()> blocker;
    std::function<void()> release_lock;
    // One look: true while another process holds the lock.
    std::function<bool()> lock_held_elsewhere;
    // Takes the lock back; false when another process holds it.
    std::function<bool()> retake_lock;
    std::function<bool(int pid)> ended;
    RelaunchOps relaunch;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
};
// The real steps on the service's lock in `dir` (which must outlive every hand-over).
HandoverOps real_handover_ops(const std::filesystem::path& dir, platform::LockedFile& lock);

// One restart request: from the first time anyone acts on it (a watchdog armed,
// the hand-over begun, a refusal) to its outcome.
class RestartRequest {
public:
    enum class Outcome : unsigned char { Pending, HandedOver, GivenUp };

    // Runs the hand-over once: the first caller does it, concurrent and later
    // callers get its outcome (waiting while it runs).
    Outcome hand_over(const HandoverOps& ops);
    // Ends the request without a successor; the WARN and the reason are the caller's.
    void give_up(std::string reason);
    Outcome outcome() const;
    std::optional<std::string> reason() const;
    // True for the first caller only: one watchdog per request.
    bool take_watchdog();

private:
    Outcome perform(const HandoverOps& ops, std::string& why);

    mutable std::mutex mu_;
    std::condition_variable done_;
    bool running_ = false;
    bool watchdog_ = false;
    Outcome outcome_ = Outcome::Pending;
    std::optional<std::string> reason_;
    std::atomic<bool> relaunched_{false};
};

// The process's current request; a new one once the last was given up.
std::shared_ptr<RestartRequest> current_restart_request();
// What this process's hand-overs do (run_service installs the real steps once it
// holds the lock), and what hears of a request given up (the window's note).
void install_handover(HandoverOps ops, std::function<void(const std::string& reason)> on_given_up);

// Why a restart cannot happen now, or none. A refusal gives the current request
// up: WARN "restart did not happen — the program keeps running" (once per reason
// in a row) and the note for the window; its watchdog stands down.
std::optional<std::string> restart_refusal();
// Hands the program over for the current request; true once a successor holds
// the lock. Otherwise the request is given up as above and the program stays.
bool relaunch_helper();
// Starts the detached "cvsb-restart-watchdog" thread for the current request
// (once per request) with the 4 s grace period.
void arm_restart_watchdog();
// The watchdog thread's body for `request`: sleep, warn, hand over, exit with
// code 0 once a successor holds the lock; stands down when the request was given up.
void run_restart_watchdog(std::shared_ptr<RestartRequest> request, std::chrono::milliseconds grace);

struct WatchdogOps {
    std::function<void(std::chrono::milliseconds)> sleep;
    // Completes the hand-over; true once a successor holds the lock.
    std::function<bool()> relaunch;
    std::function<void()> exit;  // never returns in the real program
    // The request was given up: the program stays and the watchdog has nothing to force.
    std::function<bool()> given_up;
};
void restart_watchdog_steps(std::chrono::milliseconds grace, const WatchdogOps& ops);
// Starts `body` on a detached thread named "cvsb-restart-watchdog"; WARN on failure.
void spawn_watchdog_thread(std::function<void()> body);

// In a successor: waits (at most kPredecessorWait) for the copy that started it
// to end, so its listener and streams are gone; false when it did not end in time.
bool wait_for_predecessor();

}  // namespace cvsb
