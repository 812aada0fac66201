// The program's one decision on how its run goes on: it stays, restarts (a new
// copy takes over) or quits. The window, the restart watchdog, the rebind
// watcher and the service's end ask it and tell it; nothing else keeps a wish
// to restart or to quit. Its rules:
// - Quit is final: a restart asked for later is refused, and one asked for
//   earlier is called off unless its hand-over has begun.
// - However many ask for a restart at once, there is one request: the first
//   is accepted (or, when a new copy could not take over now, given up at
//   once), the others join it until its outcome.
// - A request is handed over once, whoever carries it out; the others wait for
//   that outcome.
// - A restart that cannot hand over is given up: the program stays (or quits,
//   when Quit came meanwhile) and keeps the reason for the window.
// - A Quit that comes once the hand-over has begun is passed on to the new copy
//   when the hand-over succeeds: the user's stop ends the program, whichever
//   copy runs it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace cvsb::ui {

enum class RunNext : std::uint8_t { Stay, Restart, Quit };

class RunDecision {
public:
    // What the decision calls, outside its lock; installed once, before any
    // other thread uses it. Each may be empty.
    struct Hooks {
        // Why a new copy of the program could not take over now, or none.
        std::function<std::optional<std::string>()> refusal;
        // A restart request was accepted (its watchdog is armed here).
        std::function<void(std::uint64_t request)> accepted;
        // The window must look again: a hidden one sleeps until woken.
        std::function<void()> wake;
    };
    void install(Hooks hooks);

    RunNext next() const;
    // The restart request under way (accepted, handing over or handed over), or none.
    std::optional<std::uint64_t> restart_under_way() const;
    // True while `request` is the restart under way: not given up, not called
    // off by a Quit, not handed over to nobody.
    bool wants(std::uint64_t request) const;

    // Asks for a restart: none when one is under way (this request or an
    // earlier one it joins), else why not (the program quits; a new copy could
    // not take over now, which gives the request up at once).
    std::optional<std::string> request_restart();
    // Asks to quit (the window's Quit, the tray's, the window closed, a stop
    // signal, the uninstaller).
    void request_quit();

    enum class Handover : std::uint8_t { HandedOver, GivenUp };
    struct Attempt {
        Handover outcome = Handover::GivenUp;
        std::string why;  // when given up
        // When handed over: asks the copy that took over to quit.
        std::function<void()> pass_on_quit;
    };
    // Carries out restart `request`: the first caller runs `perform` outside
    // the lock, concurrent and later callers wait for and get its outcome. A
    // request that is no longer wanted is not carried out: GivenUp.
    Handover hand_over(std::uint64_t request, const std::function<Attempt()>& perform);

    // Why the last restart did not happen, or none.
    std::optional<std::string> note() const;

private:
    enum class Phase : std::uint8_t { Running, Accepted, HandingOver, HandedOver, Quitting };
    void give_up(std::unique_lock<std::mutex>& lock, const std::string& why);

    mutable std::mutex mu_;
    std::condition_variable handed_;
    Hooks hooks_;
    Phase phase_ = Phase::Running;
    std::uint64_t request_ = 0;    // the last request accepted
    bool quit_after_ = false;      // Quit came while handing over
    std::function<void()> pass_on_quit_;  // of the hand-over done
    bool quit_passed_ = false;
    std::optional<std::string> note_;
    std::optional<std::string> last_reason_;  // of the last restart given up, for the log
};

}  // namespace cvsb::ui
