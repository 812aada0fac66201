#include "platform/gui_window.hpp"

namespace cvsb::platform {

// Win32 windows belong to the thread that made them; nothing to prepare.
void prepare_gui_threads() {}

}  // namespace cvsb::platform
