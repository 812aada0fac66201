// The GUI's set-up keeps XInput loaded past GLFW's end: Wine's XInput worker
// thread runs on after its module is unloaded, which crashed the program as it
// ended (a crash box, mostly while an installer upgrade ended it).
#include "platform/gui_window.hpp"

#include <windows.h>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

TEST(GuiThreadsWindows, XInputStaysLoadedPastGlfwEnd) {
    cvsb::platform::prepare_gui_threads();
    if (!glfwInit()) GTEST_SKIP() << "GLFW cannot start in this session (no display)";
    ASSERT_NE(GetModuleHandleW(L"xinput1_4.dll"), nullptr) << "GLFW no longer loads XInput";
    glfwTerminate();
    EXPECT_NE(GetModuleHandleW(L"xinput1_4.dll"), nullptr);
}
