#include "app/restart.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log/logging.hpp"
#include "platform/gui_window.hpp"
#include "platform/process.hpp"
#include "platform/stop_signal.hpp"
#include "platform/thread_name.hpp"
#include "registry/config_dir.hpp"
#include "registry/instance_lock.hpp"

namespace cvsb::app {
namespace {
constexpr const char* kRestartTarget = "corvella_sonobridge::restart";
constexpr const char* kExitTarget = "corvella_sonobridge";
constexpr std::chrono::milliseconds kHandoverLook{20};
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

std::optional<int> relaunch_helper(const RelaunchOps& ops) {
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

HandoverOps real_handover_ops(const std::filesystem::path& dir, platform::LockedFile& lock,
                              std::function<void()> before_exit) {
    HandoverOps ops;
    // What the new copy does first: find itself, its folder, and open the lock
    // file there (held by us, so it stays held).
    ops.blocker = [dir]() -> std::optional<std::string> {
        if (auto exe = platform::current_exe(); !exe) return "cannot find the program's own file: " + exe.error().chain_text();
        if (auto here = registry::config_dir(); !here) return here.error().chain_text();
        auto attempt = platform::try_lock_file(registry::instance_lock_path(dir));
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
    ops.ask_to_stop = [](int pid) {
        if (!platform::ask_process_to_stop(pid)) {
            logging::warn(kRestartTarget, "the new copy could not be asked to quit", {logging::num("pid", pid)});
        }
    };
    ops.relaunch = real_relaunch_ops();
    ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    ops.now = [] { return std::chrono::steady_clock::now(); };
    auto way_out = std::make_shared<RestartExit>([before_exit = std::move(before_exit)] {
        if (before_exit) before_exit();
        logging::info(kExitTarget, "exiting for restart");
        logging::flush();
        platform::exit_process_now(0);
    });
    ops.leave = [way_out] { way_out->leave(); };
    return ops;
}

void RestartExit::leave() {
    std::unique_lock lock(mu_);
    if (std::exchange(taken_, true)) {
        ended_cv_.wait(lock, [&] { return ended_; });
        return;
    }
    lock.unlock();
    end_();
    lock.lock();
    ended_ = true;
    ended_cv_.notify_all();
}

// ---------------------------------------------------------------- the hand-over

ui::RunDecision::Attempt attempt_handover(const HandoverOps& ops) {
    using Handover = ui::RunDecision::Handover;
    if (auto blocked = ops.blocker ? ops.blocker() : std::nullopt) return {Handover::GivenUp, *blocked, {}};
    ops.release_lock();
    const std::optional<int> pid = relaunch_helper(ops.relaunch);
    std::string why;
    if (pid) {
        const auto deadline = ops.now() + kHandoverWait;
        for (;;) {
            if (ops.lock_held_elsewhere()) {
                // The copy is ours and not reaped: its pid names it until we end.
                return {Handover::HandedOver, {}, [ask = ops.ask_to_stop, copy = *pid] {
                            if (ask) ask(copy);
                        }};
            }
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
    if (!ops.retake_lock()) return {Handover::HandedOver, {}, {}};
    return {Handover::GivenUp, why, {}};
}

bool hand_over(ui::RunDecision& decision, std::uint64_t request, const HandoverOps& ops) {
    return decision.hand_over(request, [&] { return attempt_handover(ops); }) == ui::RunDecision::Handover::HandedOver;
}

AfterWindow after_window_closed(ui::RunDecision& decision, const HandoverOps& ops) {
    switch (decision.next()) {
    case ui::RunNext::Quit:
        return AfterWindow::Quit;
    case ui::RunNext::Stay:
        return AfterWindow::ShowAgain;  // the window closed for a restart given up meanwhile
    case ui::RunNext::Restart:
        break;
    }
    const auto request = decision.restart_under_way();
    if (request && hand_over(decision, *request, ops)) return AfterWindow::Restart;
    return decision.next() == ui::RunNext::Quit ? AfterWindow::Quit : AfterWindow::ShowAgain;
}

void install_run_decision(const std::shared_ptr<ui::RunDecision>& decision, std::shared_ptr<const HandoverOps> ops) {
    // The watchdogs hold the decision; the decision's own hook must not.
    std::weak_ptr<ui::RunDecision> weak = decision;
    decision->install(ui::RunDecision::Hooks{
        [ops] { return ops->blocker ? ops->blocker() : std::nullopt; },
        [weak, ops](std::uint64_t request) {
            if (auto d = weak.lock()) arm_restart_watchdog(std::move(d), request, ops);
        },
        [] { platform::wake_gui_window(); },
    });
}

void restart_watchdog_steps(std::chrono::milliseconds grace, const WatchdogOps& ops) {
    ops.sleep(grace);
    if (ops.called_off && ops.called_off()) return;  // the program stays or quits: nothing to force
    logging::warn(kRestartTarget, "clean shutdown did not finish in time — forcing relaunch",
                  {logging::num("grace_ms", static_cast<std::int64_t>(grace.count()))});
    // Never ends the process before a successor holds the lock.
    if (ops.relaunch()) ops.exit();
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

WatchdogOps request_watchdog_ops(std::shared_ptr<ui::RunDecision> decision, std::uint64_t request,
                                 std::shared_ptr<const HandoverOps> handover) {
    return WatchdogOps{
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        [decision, request, handover] { return hand_over(*decision, request, *handover); },
        [handover] {
            if (handover->leave) handover->leave();
        },
        [decision, request] { return !decision->wants(request); },
    };
}

void arm_restart_watchdog(std::shared_ptr<ui::RunDecision> decision, std::uint64_t request,
                          std::shared_ptr<const HandoverOps> ops, std::chrono::milliseconds grace) {
    spawn_watchdog_thread([watchdog = request_watchdog_ops(std::move(decision), request, std::move(ops)), grace] {
        restart_watchdog_steps(grace, watchdog);
    });
}

bool relaunched_copy() { return std::getenv(kPredecessorEnv) != nullptr; }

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

}  // namespace cvsb::app
