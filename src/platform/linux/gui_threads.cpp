#include "platform/gui_window.hpp"

#include <X11/Xlib.h>

namespace cvsb::platform {

void prepare_gui_threads() { XInitThreads(); }

// X11 and the tray's GTK use connections of their own: nothing waits on this thread.
void serve_window_calls() {}

}  // namespace cvsb::platform
