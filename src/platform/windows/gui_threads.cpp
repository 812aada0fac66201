#include "platform/gui_window.hpp"

#include <windows.h>

namespace cvsb::platform {

// Win32 windows belong to the thread that made them. GLFW loads DirectInput for
// joysticks when the window starts, by then beside the runtime's threads; under
// Wine that load deadlocked now and then (the loader lock held, the process
// hung before its window). Loaded here, before any thread, it is already in
// place; on Windows this only moves the load earlier.
void prepare_gui_threads() { LoadLibraryW(L"dinput8.dll"); }

void serve_window_calls() {
    // Delivers the messages other threads sent (and wait on); posted ones stay queued.
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

}  // namespace cvsb::platform
