// Native message boxes: zenity started with an argument vector (never a shell).
// Without a display, or when zenity cannot show the box, the text goes to
// standard error instead.
#pragma once

#include <string>

namespace cvsb::platform {

// Shows an information box with an OK button and waits until it is dismissed.
void show_info_message(const std::string& title, const std::string& text);

}  // namespace cvsb::platform
