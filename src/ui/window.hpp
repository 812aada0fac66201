// Runs the status window on the calling (main) thread: the window shell, the
// application object made once the window exists, one update per frame with its
// window commands applied in order, and the application dropped (tray stopped)
// when the window has closed.
#pragma once

#include <functional>

#include "ui/app.hpp"
#include "util/error.hpp"

namespace cvsb::ui {

// `should_close` is looked at before every frame; true closes the window the
// way the user would. A hidden window draws no frames until something wakes it
// (platform::wake_gui_window): whoever makes `should_close` true wakes it too. Returns when the window has
// closed, or the error that kept it from running.
Status run_status_window(SharedUiState state, AppServices services, std::function<bool()> should_close);

}  // namespace cvsb::ui
