// The tray thread on the desktop's real tray: the native icon made from the
// pixel table and the indicator with the menu.
#pragma once

#include "ui/tray.hpp"

namespace cvsb::ui {

TrayIndicatorBuilder native_tray_builder();
// Starts "cvsb-tray" with the native builder.
TrayStarter native_tray_starter();

}  // namespace cvsb::ui
