#include "platform/gui_window.hpp"

#include <clocale>
#include <cstring>

#include <X11/Xlib.h>
#include <langinfo.h>

namespace cvsb::platform {

void prepare_gui_threads() {
    // Typed text reaches the window through the X input method, which works in
    // the locale's character set: in the C locale a character beyond ASCII never
    // arrives. Take the user's character type (only that: numbers keep the C
    // locale's form), or UTF-8 when theirs is not.
    const char* ctype = std::setlocale(LC_CTYPE, "");
    if (!ctype || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
    XInitThreads();
}

// X11 and the tray's GTK use connections of their own: nothing waits on this thread.
void serve_window_calls() {}

}  // namespace cvsb::platform
