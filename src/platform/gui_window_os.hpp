// What the window shell does differently per system (platform/<system>/gui_threads.cpp).
#pragma once

#include <vector>

#include "platform/gui_window.hpp"

struct GLFWwindow;

namespace cvsb::platform {

// Linux: the icons as the window's _NET_WM_ICON. Windows: nothing; the window
// class already carries the program file's icon resource (GLFW_ICON).
void set_window_icons(GLFWwindow* window, const std::vector<WindowIcon>& icons);

}  // namespace cvsb::platform
