// The operating-system family the program reports to the portal.
#pragma once

#include <string>

namespace cvsb::platform {

// "linux" here ("windows" on Windows).
std::string os_family_name();

}  // namespace cvsb::platform
