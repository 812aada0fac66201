// The tray icon on Linux: a PNG file in a private folder (under
// $XDG_RUNTIME_DIR, else the temporary folder) that goes with the icon.
#pragma once

#include <filesystem>

#include "platform/tray_indicator.hpp"

namespace cvsb::platform {

struct NativeTrayIcon::Impl {
    std::filesystem::path dir;  // mode 0700, removed with its content
    std::filesystem::path png;  // dir / "<name>.png"
    ~Impl();
};

}  // namespace cvsb::platform
