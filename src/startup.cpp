/*
 * Returns the compile-time platform name and the text for losing the mic selection.
 */
#include "startup.hpp"

namespace cvsb {

std::string os_family_name() {
#if defined(_WIN32)
    return "windows";
#else
    return "linux";
#endif
}

std::string make_selection_lost_message() { return "this connection no longer owns the mic selection"; }

}  // namespace cvsb
