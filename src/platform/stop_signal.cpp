#include "platform/stop_signal.hpp"

#include <pthread.h>
#include <signal.h>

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

int wait_for_stop_signal() {
    sigset_t set = stop_set();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
}

}  // namespace cvsb::platform
