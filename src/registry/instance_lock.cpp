#include "registry/instance_lock.hpp"

#include <thread>

#include "platform/dialog.hpp"

namespace cvsb {

LockClock system_lock_clock() {
    return LockClock{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    };
}

Result<std::optional<platform::LockedFile>> acquire_instance_lock(const std::filesystem::path& dir,
                                                                 const LockClock& clock) {
    const auto path = dir / "instance.lock";
    const auto deadline = clock.now() + kLockRetryFor;
    for (;;) {
        auto attempt = platform::try_lock_file(path);  // opened anew each time
        if (!attempt || attempt->has_value()) return attempt;
        if (clock.now() >= deadline) return std::optional<platform::LockedFile>();
        clock.sleep(kLockRetryEvery);
    }
}

void show_already_running() { platform::show_info_message(kAlreadyRunningTitle, kAlreadyRunningText); }

}  // namespace cvsb
