#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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

Result<std::optional<LockedFile>> try_lock_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return os_error("open " + path.string(), errno);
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
