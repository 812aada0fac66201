#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/fd_io.hpp"

namespace cvsb::platform {

LockedFile& LockedFile::operator=(LockedFile&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void LockedFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void LockedFile::unlock() {
    if (fd_ >= 0) ::flock(static_cast<int>(fd_), LOCK_UN);
}

Result<bool> LockedFile::relock() {
    if (fd_ < 0) return os_error(EBADF);
    int rc;
    do {
        rc = ::flock(static_cast<int>(fd_), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return os_error(errno);
}

Result<std::optional<LockedFile>> try_lock_file(const std::filesystem::path& path) {
    // Never through a link planted in the lock file's place, nor on a FIFO,
    // whose open would wait for a reader.
    auto opened = open_regular_fd(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (!opened.ok()) return std::move(opened).error().context("open " + path.string());
    const int fd = opened->fd;
    LockedFile file(fd);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return std::optional<LockedFile>(std::move(file));
    if (errno == EWOULDBLOCK) return std::optional<LockedFile>();
    return os_error("lock " + path.string(), errno);
}

}  // namespace cvsb::platform
