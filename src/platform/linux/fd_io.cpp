#include "platform/linux/fd_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace cvsb::platform {

Status write_all_to_fd(int fd, std::string_view bytes, std::size_t* written) {
    std::size_t done = 0;
    if (written) *written = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        done += static_cast<std::size_t>(n);
        if (written) *written = done;
    }
    return {};
}

Error no_follow_open_error(int errnum) {
    if (errnum == ELOOP)
        return Error("is a symbolic link; links are not followed (os error " + std::to_string(ELOOP) + ")");
    return os_error(errnum);
}

}  // namespace cvsb::platform
