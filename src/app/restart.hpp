// Self-relaunch and the restart watchdog, the steps of a restart that the
// program's run decision (ui/run_decision) accepted. The accepted request arms
// its watchdog and closes the status window; once the window has closed the
// service hands the program over to a fresh copy: it checks that a new copy
// could take the single-instance lock, releases the lock, starts the copy and
// waits until the copy holds the lock; only then does it end. When the copy
// cannot take over, the decision gives the request up: the program stays, the
// window shows again with the reason, and a later request tries again. The
// watchdog bounds the orderly end: if the process still lives after the grace
// period it completes the hand-over itself and exits, but never before a
// successor holds the lock; it stands down when the request was given up or
// called off by a Quit. One request starts at most one successor, however many
// callers act on it, and the process then ends one way (RestartExit), whoever
// gets there first. A Quit (a stop signal) that comes once the successor is
// starting is passed on to it: it quits too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_lock.hpp"
#include "ui/run_decision.hpp"
#include "util/error.hpp"

namespace cvsb::app {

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
// Starts the copy; failures are only logged. Returns the copy's pid when it
// started. Each restart request calls it once (RunDecision::hand_over), so a
// request starts at most one copy and a later request may try again.
std::optional<int> relaunch_helper(const RelaunchOps& ops);

// The one way out of the process once a successor holds the lock, shared by
// the service's end and every restart watchdog: the first caller runs `end`
// (in the program: log "exiting for restart", flush, end the process with
// code 0, never returning); a caller that comes meanwhile waits for it, so two
// threads never end the process at once.
class RestartExit {
public:
    explicit RestartExit(std::function<void()> end) : end_(std::move(end)) {}
    void leave();

private:
    std::mutex mu_;
    std::condition_variable ended_cv_;
    bool taken_ = false;
    bool ended_ = false;
    std::function<void()> end_;
};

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
    // Asks the copy that took over to stop, as a stop signal to it would.
    std::function<void(int pid)> ask_to_stop;
    RelaunchOps relaunch;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
    // Ends the process once a successor holds the lock (RestartExit::leave).
    std::function<void()> leave;
};
// The real steps on the service's lock in `dir` (which must outlive every
// hand-over); `before_exit` runs first on the way out (it takes a stop that
// reached the process, to pass it on).
HandoverOps real_handover_ops(const std::filesystem::path& dir, platform::LockedFile& lock,
                              std::function<void()> before_exit = {});

// One hand-over: check that a new copy could take the lock, release it, start
// the copy and wait (at most kHandoverWait) until it holds the lock; when it does
// not, take the lock back. Handed over once another process holds the lock; a
// Quit that comes then is passed on to the copy (ops.ask_to_stop).
ui::RunDecision::Attempt attempt_handover(const HandoverOps& ops);
// Carries out restart `request` of `decision` with `ops` (once, whoever calls);
// true once a successor holds the lock.
bool hand_over(ui::RunDecision& decision, std::uint64_t request, const HandoverOps& ops);

// What the service does once the status window has closed: end for a Quit; for
// a restart, hand over and end once a successor holds the lock; when the restart
// was given up (now, or by the watchdog while the window closed), show the
// window again: the program stays.
enum class AfterWindow : unsigned char { Quit, Restart, ShowAgain };
AfterWindow after_window_closed(ui::RunDecision& decision, const HandoverOps& ops);

// The decision's steps in this process: a restart is refused while `ops.blocker`
// names a reason, each accepted request arms its watchdog (kRestartGrace) that
// hands over with `ops`, and the window is woken.
void install_run_decision(const std::shared_ptr<ui::RunDecision>& decision, std::shared_ptr<const HandoverOps> ops);

// Starts the detached "cvsb-restart-watchdog" thread for `request` with the
// grace period.
void arm_restart_watchdog(std::shared_ptr<ui::RunDecision> decision, std::uint64_t request,
                          std::shared_ptr<const HandoverOps> ops, std::chrono::milliseconds grace = kRestartGrace);

struct WatchdogOps {
    std::function<void(std::chrono::milliseconds)> sleep;
    // Completes the hand-over; true once a successor holds the lock.
    std::function<bool()> relaunch;
    std::function<void()> exit;  // the hand-over's `leave`: never returns in the real program
    // The request was given up or called off by a Quit: nothing to force.
    std::function<bool()> called_off;
};
// The watchdog's body: sleep the grace, then, unless the request was called off,
// warn, hand over and exit once a successor holds the lock.
void restart_watchdog_steps(std::chrono::milliseconds grace, const WatchdogOps& ops);
// The watchdog of `request`: real sleeps, the hand-over of `request` with
// `handover`, the process's exit; called off while the decision no longer wants it.
WatchdogOps request_watchdog_ops(std::shared_ptr<ui::RunDecision> decision, std::uint64_t request,
                                 std::shared_ptr<const HandoverOps> handover);
// Starts `body` on a detached thread named "cvsb-restart-watchdog"; WARN on failure.
void spawn_watchdog_thread(std::function<void()> body);

// True in a copy that another copy of the program started (a successor),
// until wait_for_predecessor has run.
bool relaunched_copy();
// In a successor: waits (at most kPredecessorWait) for the copy that started it
// to end, so its listener and streams are gone; false when it did not end in time.
bool wait_for_predecessor();

}  // namespace cvsb::app
