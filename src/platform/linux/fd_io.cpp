#include "platform/linux/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/fs.hpp"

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

Result<RegularFd> open_regular_fd(const std::filesystem::path& path, int flags, mode_t mode) {
    RegularFd out;
    out.fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (out.fd < 0) {
        // A FIFO opened for writing without a reader, or a socket.
        if (errno == ENXIO) return not_a_regular_file();
        return no_follow_open_error(errno);
    }
    if (::fstat(out.fd, &out.st) != 0) {
        const int e = errno;
        ::close(out.fd);
        return os_error(e);
    }
    if (!S_ISREG(out.st.st_mode)) {
        ::close(out.fd);
        return not_a_regular_file();
    }
    return out;
}

std::optional<std::string> distrust_reason(uid_t owner, mode_t mode, uid_t user) {
    if (owner != user && owner != 0) return fmt::format("owned by another user (uid {})", owner);
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) return fmt::format("writable by others (mode {:04o})", mode & 07777);
    return std::nullopt;
}

}  // namespace cvsb::platform
