// The tray thread on the desktop's real tray: the icon's PNG in a private
// folder (removed when the tray ends) and the indicator with the menu.
#pragma once

#include "ui/tray.hpp"

namespace cvsb::ui {

TrayIndicatorBuilder native_tray_builder();
// Starts "cvsb-tray" with the native builder.
TrayStarter native_tray_starter();

}  // namespace cvsb::ui
