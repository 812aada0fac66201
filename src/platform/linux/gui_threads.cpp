#include "platform/gui_window.hpp"
#include "platform/gui_window_os.hpp"

#include <clocale>
#include <cstring>
#include <vector>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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

namespace {

// A colour channel (0 to 1) placed in a TrueColor pixel by the visual's mask.
unsigned long channel_bits(float value, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1u) == 0) ++shift;
    const unsigned long max = mask >> shift;
    const float clamped = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
    return (static_cast<unsigned long>(clamped * static_cast<float>(max) + 0.5f) << shift) & mask;
}

}  // namespace

void set_window_background(GLFWwindow* window, float r, float g, float b) {
    Display* display = glfwGetX11Display();
    const Window handle = glfwGetX11Window(window);
    XWindowAttributes attributes;
    if (!display || !handle || !XGetWindowAttributes(display, handle, &attributes) || !attributes.visual) return;
    const Visual* visual = attributes.visual;
    if (visual->c_class != TrueColor && visual->c_class != DirectColor) return;
    XSetWindowBackground(display, handle,
                         channel_bits(r, visual->red_mask) | channel_bits(g, visual->green_mask) |
                             channel_bits(b, visual->blue_mask));
    XFlush(display);
}

}  // namespace cvsb::platform
