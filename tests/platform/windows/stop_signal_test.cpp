// Console control events become the same stop request as SIGINT on Linux.
#include "platform/stop_signal.hpp"

#include <windows.h>

#include "platform/process.hpp"

#include <csignal>

#include <gtest/gtest.h>

namespace cvsb::platform {
namespace {

TEST(WindowsStopSignal, CtrlCIsTakenOnceAsAStopRequest) {
    // Ctrl+C comes through a console; Wine gives a test process started by ctest
    // none, so there it cannot be shown.
    DWORD pid = 0;
    if (GetConsoleProcessList(&pid, 1) == 0) GTEST_SKIP() << "this process has no console";
    block_stop_signals();
    EXPECT_FALSE(wait_for_stop_signal_for(std::chrono::milliseconds(0)).has_value());
    // Ctrl+C to every process of this console, ourselves included.
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    auto got = wait_for_stop_signal_for(std::chrono::milliseconds(5000));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, SIGINT);
    EXPECT_FALSE(wait_for_stop_signal_for(std::chrono::milliseconds(50)).has_value()) << "taken once";
}

// A copy of the program that started this one passes a stop on through this
// process's named stop event; nobody asks a process that has none.
TEST(WindowsStopSignal, AStopAnotherCopyAsksForIsTakenOnceAsSigterm) {
    block_stop_signals();
    EXPECT_FALSE(wait_for_stop_signal_for(std::chrono::milliseconds(0)).has_value());
    ASSERT_TRUE(ask_process_to_stop(current_pid()));
    auto got = wait_for_stop_signal_for(std::chrono::milliseconds(5000));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, SIGTERM);
    EXPECT_FALSE(wait_for_stop_signal_for(std::chrono::milliseconds(50)).has_value()) << "taken once";
    EXPECT_FALSE(ask_process_to_stop(0x7ffffff0));
}

}  // namespace
}  // namespace cvsb::platform
