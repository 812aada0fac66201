#include "app/restart.hpp"

#include <system_error>
#include <thread>

#include "log/logging.hpp"
#include "platform/process.hpp"
#include "platform/thread_name.hpp"

namespace cvsb {
namespace {
constexpr const char* kTarget = "corvella_sonobridge::restart";

// Never destroyed: watchdog threads may read it while the process ends.
std::atomic<bool>& process_relaunch_flag() {
    static auto* flag = new std::atomic<bool>(false);
    return *flag;
}
}  // namespace

RelaunchOps real_relaunch_ops() {
    return RelaunchOps{
        [] { return platform::current_exe(); },
        [] { return platform::environment_without(kTestRestartEnv); },
        [](const std::string& exe, const std::vector<std::string>& env) {
            return platform::spawn_process(exe, {}, env);
        },
    };
}

void relaunch_once(std::atomic<bool>& once, const RelaunchOps& ops) {
    if (once.exchange(true)) return;
    auto exe = ops.current_exe();
    if (!exe.ok()) {
        logging::warn(kTarget, "current_exe unavailable — start the helper manually",
                      {logging::display("error", exe.error().chain_text())});
        return;
    }
    auto pid = ops.spawn(*exe, ops.environment());
    if (!pid.ok()) {
        logging::warn(kTarget, "relaunch failed — start the helper manually",
                      {logging::display("error", pid.error().chain_text())});
        return;
    }
    logging::info(kTarget, "helper relaunched to apply the new mic-array selection", {logging::num("pid", *pid)});
}

void relaunch_helper() { relaunch_once(process_relaunch_flag(), real_relaunch_ops()); }

void restart_watchdog_steps(std::chrono::milliseconds grace, const WatchdogOps& ops) {
    ops.sleep(grace);
    logging::warn(kTarget, "clean shutdown did not finish in time — forcing relaunch",
                  {logging::num("grace_ms", static_cast<std::int64_t>(grace.count()))});
    ops.relaunch();
    ops.exit();
}

void run_restart_watchdog(std::chrono::milliseconds grace) {
    restart_watchdog_steps(grace, WatchdogOps{
                                      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                                      [] { relaunch_helper(); },
                                      [] {
                                          logging::flush();
                                          platform::exit_process_now(0);
                                      },
                                  });
    logging::flush();
    platform::exit_process_now(0);
}

void spawn_watchdog_thread(std::function<void()> body) {
    try {
        std::thread([body = std::move(body)] {
            platform::set_thread_name("cvsb-restart-watchdog");
            body();
        }).detach();
    } catch (const std::system_error& e) {
        logging::warn(kTarget, "failed to arm restart watchdog",
                      {logging::display("error", os_error_text(e.code().value()))});
    }
}

void arm_restart_watchdog() {
    spawn_watchdog_thread([] { run_restart_watchdog(kRestartGrace); });
}

}  // namespace cvsb
