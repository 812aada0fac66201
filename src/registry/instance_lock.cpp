#include "registry/instance_lock.hpp"

#include "platform/dialog.hpp"
#include "platform/stop_signal.hpp"

namespace cvsb::registry {

LockClock system_lock_clock() {
    return LockClock{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::milliseconds d) { return platform::wait_for_stop_signal_for(d).has_value(); },
    };
}

std::filesystem::path instance_lock_path(const std::filesystem::path& dir) { return dir / "instance.lock"; }

Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& dir, const LockClock& clock,
                                           const std::function<void()>& on_held) {
    const auto path = instance_lock_path(dir);
    const auto deadline = clock.now() + kLockRetryFor;
    for (;;) {
        CVSB_TRY(auto attempt, platform::try_lock_file(path));  // opened anew each time
        if (attempt) return InstanceLock{InstanceLock::Outcome::Taken, std::move(*attempt)};
        if (on_held) on_held();
        if (clock.now() >= deadline) return InstanceLock{InstanceLock::Outcome::HeldElsewhere, {}};
        if (clock.wait(kLockRetryEvery)) return InstanceLock{InstanceLock::Outcome::Stopped, {}};
    }
}

bool instance_lock_held(const std::filesystem::path& dir) {
    auto attempt = platform::try_lock_file(instance_lock_path(dir));
    return attempt.ok() && !attempt->has_value();
}

void show_already_running() { platform::show_info_message(kAlreadyRunningTitle, kAlreadyRunningText); }

}  // namespace cvsb::registry
