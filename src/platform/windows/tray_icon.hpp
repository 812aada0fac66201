// The tray icon and the tray itself on Windows, as the tests see them.
#pragma once

#include <windows.h>

#include "platform/tray_indicator.hpp"

namespace cvsb::platform {

struct NativeTrayIcon::Impl {
    HICON icon = nullptr;  // made with CreateIconIndirect; destroyed with the Impl
    ~Impl();
};

// The hidden window that receives the icon's notifications and Explorer's
// "TaskbarCreated"; null when there is none.
HWND native_tray_window(const NativeTray& tray);
// How often the icon was handed to the notification area (NIM_ADD, or
// NIM_MODIFY when the area still knew it), counting the first time.
int native_tray_icon_installs(const NativeTray& tray);

}  // namespace cvsb::platform
