#include "app/restart.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "log/logging.hpp"
#include "platform/process.hpp"
#include "platform/thread_name.hpp"
#include "registry/config_dir.hpp"

namespace cvsb {
namespace {
constexpr const char* kRestartTarget = "corvella_sonobridge::restart";
constexpr std::chrono::milliseconds kHandoverLook{20};

// The process's restart requests and what their hand-overs use. Never
// destroyed: watchdog threads may use it while the process ends.
struct RestartState {
    std::mutex mu;
    std::shared_ptr<RestartRequest> current;
    std::optional<HandoverOps> ops;
    std::function<void(const std::string&)> on_given_up;
    std::optional<std::string> last_reason;  // of the last request given up
};
RestartState& restart_state() {
    static auto* state = new RestartState;
    return *state;
}

// Without installed steps (a process that never held the lock) a hand-over is
// the plain relaunch: start the copy and count it as in place.
HandoverOps installed_handover_ops() {
    auto& st = restart_state();
    std::lock_guard lock(st.mu);
    if (st.ops) return *st.ops;
    HandoverOps ops;
    ops.release_lock = [] {};
    ops.lock_held_elsewhere = [] { return true; };
    ops.retake_lock = [] { return true; };
    ops.ended = [](int) { return false; };
    ops.relaunch = real_relaunch_ops();
    ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    ops.now = [] { return std::chrono::steady_clock::now(); };
    return ops;
}

// The WARN for a request given up (a DEBUG when the reason repeats the last
// one's, so a watcher that keeps trying does not fill the log) and the note for
// the window.
void report_given_up(const std::string& reason) {
    auto& st = restart_state();
    std::function<void(const std::string&)> note;
    bool repeated = false;
    {
        std::lock_guard lock(st.mu);
        repeated = st.last_reason == reason;
        st.last_reason = reason;
        note = st.on_given_up;
    }
    if (repeated) {
        logging::debug(kRestartTarget, "restart did not happen — the program keeps running", {logging::display("reason", reason)});
    } else {
        logging::warn(kRestartTarget, "restart did not happen — the program keeps running", {logging::display("reason", reason)});
    }
    if (note) note(reason);
}

RestartRequest::Outcome hand_over_request(RestartRequest& request) {
    const RestartRequest::Outcome outcome = request.hand_over(installed_handover_ops());
    return outcome;
}

}  // namespace

RelaunchOps real_relaunch_ops() {
    return RelaunchOps{
        [] { return platform::current_exe(); },
        [] {
            std::vector<std::string> env;
            const std::string own = std::string(kPredecessorEnv) + "=";
            for (auto& e : platform::environment_without(kTestRestartEnv)) {
                if (e.rfind(own, 0) != 0) env.push_back(std::move(e));
            }
            env.push_back(own + std::to_string(platform::current_pid()));
            return env;
        },
        [](const std::string& exe, const std::vector<std::string>& env) {
            return platform::spawn_process(exe, {}, env);
        },
    };
}

std::optional<int> relaunch_once(std::atomic<bool>& once, const RelaunchOps& ops) {
    if (once.exchange(true)) return std::nullopt;
    auto exe = ops.current_exe();
    if (!exe.ok()) {
        logging::warn(kRestartTarget, "current_exe unavailable — start the helper manually",
                      {logging::display("error", exe.error().chain_text())});
        return std::nullopt;
    }
    auto pid = ops.spawn(*exe, ops.environment());
    if (!pid.ok()) {
        logging::warn(kRestartTarget, "relaunch failed — start the helper manually",
                      {logging::display("error", pid.error().chain_text())});
        return std::nullopt;
    }
    logging::info(kRestartTarget, "helper relaunched to apply the new mic-array selection", {logging::num("pid", *pid)});
    return *pid;
}

HandoverOps real_handover_ops(const std::filesystem::path& dir, platform::LockedFile& lock) {
    HandoverOps ops;
    // What the new copy does first: find itself, its folder, and open the lock
    // file there (held by us, so it stays held).
    ops.blocker = [dir]() -> std::optional<std::string> {
        if (auto exe = platform::current_exe(); !exe) return "cannot find the program's own file: " + exe.error().chain_text();
        if (auto here = config_dir(); !here) return here.error().chain_text();
        auto attempt = platform::try_lock_file(dir / "instance.lock");
        if (!attempt) return attempt.error().chain_text();
        return std::nullopt;
    };
    ops.release_lock = [&lock] { lock.unlock(); };
    ops.lock_held_elsewhere = [&lock] {
        auto ours = lock.relock();
        if (ours && *ours) lock.unlock();
        return ours && !*ours;
    };
    ops.retake_lock = [&lock] {
        auto ours = lock.relock();
        return !ours || *ours;  // a lock we cannot even try again is not someone else's
    };
    ops.ended = [](int pid) { return platform::process_has_ended(pid); };
    ops.relaunch = real_relaunch_ops();
    ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    ops.now = [] { return std::chrono::steady_clock::now(); };
    return ops;
}

// ---------------------------------------------------------------- RestartRequest

RestartRequest::Outcome RestartRequest::hand_over(const HandoverOps& ops) {
    std::unique_lock lock(mu_);
    if (outcome_ != Outcome::Pending) return outcome_;
    if (running_) {
        done_.wait(lock, [&] { return outcome_ != Outcome::Pending; });
        return outcome_;
    }
    running_ = true;
    lock.unlock();
    std::string why;
    const Outcome outcome = perform(ops, why);
    lock.lock();
    outcome_ = outcome;
    if (outcome == Outcome::GivenUp) reason_ = why;
    running_ = false;
    done_.notify_all();
    lock.unlock();
    if (outcome == Outcome::GivenUp) report_given_up(why);
    return outcome;
}

RestartRequest::Outcome RestartRequest::perform(const HandoverOps& ops, std::string& why) {
    if (auto blocked = ops.blocker ? ops.blocker() : std::nullopt) {
        why = *blocked;
        return Outcome::GivenUp;
    }
    ops.release_lock();
    const std::optional<int> pid = relaunch_once(relaunched_, ops.relaunch);
    if (pid) {
        const auto deadline = ops.now() + kHandoverWait;
        for (;;) {
            if (ops.lock_held_elsewhere()) return Outcome::HandedOver;
            if (ops.ended(*pid)) {
                why = "the new copy of the program ended before it could take over";
                break;
            }
            if (ops.now() >= deadline) {
                why = fmt::format("the new copy of the program did not take over within {} s", kHandoverWait.count());
                break;
            }
            ops.sleep(kHandoverLook);
        }
    } else {
        why = "the new copy of the program could not be started";
    }
    // Whoever holds the lock now runs as the program; we end for it.
    if (!ops.retake_lock()) return Outcome::HandedOver;
    return Outcome::GivenUp;
}

void RestartRequest::give_up(std::string reason) {
    std::lock_guard lock(mu_);
    if (outcome_ != Outcome::Pending || running_) return;
    outcome_ = Outcome::GivenUp;
    reason_ = std::move(reason);
    done_.notify_all();
}

RestartRequest::Outcome RestartRequest::outcome() const {
    std::lock_guard lock(mu_);
    return outcome_;
}

std::optional<std::string> RestartRequest::reason() const {
    std::lock_guard lock(mu_);
    return reason_;
}

bool RestartRequest::take_watchdog() {
    std::lock_guard lock(mu_);
    return !std::exchange(watchdog_, true);
}

// ---------------------------------------------------------------- the process's requests

std::shared_ptr<RestartRequest> current_restart_request() {
    auto& st = restart_state();
    std::lock_guard lock(st.mu);
    if (!st.current) st.current = std::make_shared<RestartRequest>();
    return st.current;
}

namespace {

// The request that a new restart request acts on: the current one unless it
// was given up.
std::shared_ptr<RestartRequest> open_restart_request() {
    auto& st = restart_state();
    std::lock_guard lock(st.mu);
    if (!st.current || st.current->outcome() == RestartRequest::Outcome::GivenUp) {
        st.current = std::make_shared<RestartRequest>();
    }
    return st.current;
}

}  // namespace

void install_handover(HandoverOps ops, std::function<void(const std::string& reason)> on_given_up) {
    auto& st = restart_state();
    std::lock_guard lock(st.mu);
    st.ops = std::move(ops);
    st.on_given_up = std::move(on_given_up);
}

std::optional<std::string> restart_refusal() {
    const HandoverOps ops = installed_handover_ops();
    std::optional<std::string> why = ops.blocker ? ops.blocker() : std::nullopt;
    if (!why) return std::nullopt;
    {
        auto& st = restart_state();
        std::lock_guard lock(st.mu);
        if (st.current) st.current->give_up(*why);
    }
    report_given_up(*why);
    return why;
}

bool relaunch_helper() {
    return hand_over_request(*current_restart_request()) == RestartRequest::Outcome::HandedOver;
}

void restart_watchdog_steps(std::chrono::milliseconds grace, const WatchdogOps& ops) {
    ops.sleep(grace);
    if (ops.given_up && ops.given_up()) return;  // the program stays: nothing to force
    logging::warn(kRestartTarget, "clean shutdown did not finish in time — forcing relaunch",
                  {logging::num("grace_ms", static_cast<std::int64_t>(grace.count()))});
    // Never ends the process before a successor holds the lock.
    if (ops.relaunch()) ops.exit();
}

void run_restart_watchdog(std::shared_ptr<RestartRequest> request, std::chrono::milliseconds grace) {
    restart_watchdog_steps(grace, WatchdogOps{
                                      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                                      [request] {
                                          return hand_over_request(*request) ==
                                                 RestartRequest::Outcome::HandedOver;
                                      },
                                      [] {
                                          logging::flush();
                                          platform::exit_process_now(0);
                                      },
                                      [request] {
                                          return request->outcome() == RestartRequest::Outcome::GivenUp;
                                      },
                                  });
}

void spawn_watchdog_thread(std::function<void()> body) {
    try {
        std::thread([body = std::move(body)] {
            platform::set_thread_name("cvsb-restart-watchdog");
            body();
        }).detach();
    } catch (const std::system_error& e) {
        logging::warn(kRestartTarget, "failed to arm restart watchdog",
                      {logging::display("error", os_error_text(e.code().value()))});
    }
}

void arm_restart_watchdog() {
    auto request = open_restart_request();
    if (!request->take_watchdog()) return;  // one watchdog per request
    spawn_watchdog_thread([request] { run_restart_watchdog(request, kRestartGrace); });
}

bool wait_for_predecessor() {
    const char* found = std::getenv(kPredecessorEnv);
    if (found == nullptr) return true;
    const std::string value = found;
    platform::remove_env(kPredecessorEnv);  // nothing this copy starts is its successor
    char* end = nullptr;
    const long pid = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != '\0' || pid <= 0 || pid == platform::current_pid()) return true;
    return platform::wait_for_process_end(static_cast<int>(pid), kPredecessorWait);
}

}  // namespace cvsb
