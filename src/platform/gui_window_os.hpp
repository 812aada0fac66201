// What the window shell does differently per system (platform/<system>/gui_threads.cpp).
#pragma once

#include <vector>

#include "platform/gui_window.hpp"

struct GLFWwindow;

namespace cvsb::platform {

// Linux: the icons as the window's _NET_WM_ICON. Windows: nothing; the window
// class already carries the program file's icon resource (GLFW_ICON).
void set_window_icons(GLFWwindow* window, const std::vector<WindowIcon>& icons);

// The colour the system paints the window with where no frame is drawn yet, in
// place of black. Linux: the X server's background (at its map, a newly exposed
// strip). Windows: the erase before the first paint after each show.
void set_window_background(GLFWwindow* window, float r, float g, float b);

}  // namespace cvsb::platform
