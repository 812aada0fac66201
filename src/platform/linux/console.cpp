#include "platform/console.hpp"

#include <cstdio>

namespace cvsb::platform {

void attach_parent_console() {}
void restore_console() {}

void write_stdout_whole(std::string_view bytes) {
    flockfile(stdout);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace cvsb::platform
