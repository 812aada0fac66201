#include "platform/tray_indicator.hpp"

namespace cvsb::platform {

// The Windows tray is the shell's own: no toolkit prints messages of its own.
void route_toolkit_log(ToolkitLogSink) {}

}  // namespace cvsb::platform
