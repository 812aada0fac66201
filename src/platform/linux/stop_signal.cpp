#include "platform/stop_signal.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>

namespace cvsb::platform {
namespace {
sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void block_stop_signals() {
    sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

std::optional<int> wait_for_stop_signal_for(std::chrono::milliseconds limit) {
    const sigset_t set = stop_set();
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

bool ask_process_to_stop(int pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0; }

}  // namespace cvsb::platform
