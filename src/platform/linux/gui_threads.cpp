#include "platform/gui_window.hpp"
#include "platform/gui_window_os.hpp"

#include <clocale>
#include <cstring>
#include <vector>

#include <GLFW/glfw3.h>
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

void set_window_icons(GLFWwindow* window, const std::vector<WindowIcon>& icons) {
    std::vector<GLFWimage> images;
    for (const WindowIcon& icon : icons) {
        images.push_back({icon.size, icon.size, const_cast<unsigned char*>(icon.rgba.data())});
    }
    if (!images.empty()) glfwSetWindowIcon(window, static_cast<int>(images.size()), images.data());
}

}  // namespace cvsb::platform
