#include "platform/os_family.hpp"

namespace cvsb::platform {

std::string os_family_name() {
#if defined(_WIN32)
    return "windows";
#else
    return "linux";
#endif
}

}  // namespace cvsb::platform
