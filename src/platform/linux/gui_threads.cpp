#include "platform/gui_window.hpp"

#include <X11/Xlib.h>

namespace cvsb::platform {

void prepare_gui_threads() { XInitThreads(); }

}  // namespace cvsb::platform
