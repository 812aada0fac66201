// Pieces of the service start-up shared with its neighbours: the platform name
// reported to the portal and shown in the window, and the text a connection
// sends when it no longer owns the mic selection.
#pragma once

#include <string>

namespace cvsb {

// "linux" here ("windows" on Windows).
std::string os_family_name();
// "this connection no longer owns the mic selection".
std::string make_selection_lost_message();

}  // namespace cvsb
