#include "platform/stop_signal.hpp"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

namespace cvsb::platform {
namespace {

TEST(StopSignalWait, TakesAPendingStopSignalAndOtherwiseTimesOut) {
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &old), 0);

    EXPECT_EQ(wait_for_stop_signal_for(std::chrono::milliseconds(0)), std::nullopt);
    for (int sig : {SIGTERM, SIGINT}) {
        ASSERT_EQ(pthread_kill(pthread_self(), sig), 0);
        EXPECT_EQ(wait_for_stop_signal_for(std::chrono::milliseconds(0)), sig);
    }
    EXPECT_EQ(wait_for_stop_signal_for(std::chrono::milliseconds(0)), std::nullopt);  // consumed

    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace cvsb::platform
