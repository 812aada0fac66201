#include "platform/stop_signal_wait.hpp"

#include <signal.h>
#include <time.h>
#include <cerrno>

namespace cvsb::platform {

std::optional<int> wait_for_stop_signal_for(std::chrono::milliseconds limit) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::nanoseconds(0);
        timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        int sig = ::sigtimedwait(&set, nullptr, &ts);
        if (sig > 0) return sig;
        if (errno == EAGAIN) return std::nullopt;
        // EINTR: another signal's handler ran; wait out the rest.
    }
}

}  // namespace cvsb::platform
