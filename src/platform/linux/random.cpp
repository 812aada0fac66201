#include "platform/random.hpp"

#include <sys/random.h>
#include <cerrno>

namespace cvsb::platform {

Status fill_random(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        got += static_cast<std::size_t>(r);
    }
    return {};
}

}  // namespace cvsb::platform
