#include "platform/gui_window.hpp"
#include "platform/gui_window_os.hpp"

#include <windows.h>

namespace cvsb::platform {

// Win32 windows belong to the thread that made them. What is prepared: GLFW
// loads XInput at its start (for joysticks, which the window never reads) and
// unloads it at its end, and Wine's XInput lets its worker thread run on into
// the unloaded module then (Wine's crash box as the program ends, mostly while
// an installer upgrade ends it). Loaded here once more and never freed, it stays
// until the process ends: Windows' own does not mind either way.
void prepare_gui_threads() { LoadLibraryExW(L"xinput1_4.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

void serve_window_calls() {
    // Delivers the messages other threads sent (and wait on); posted ones stay queued.
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

// The window class took the icon resource GLFW_ICON of the program file when
// GLFW registered it: Explorer, the taskbar and Alt+Tab show the same one.
void set_window_icons(GLFWwindow*, const std::vector<WindowIcon>&) {}

// GLFW's window erases nothing itself; the frame drawn on its first paint is what shows.
void set_window_background(GLFWwindow*, float, float, float) {}

}  // namespace cvsb::platform
