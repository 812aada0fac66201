#include "platform/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/fd_io.hpp"

namespace cvsb::platform {

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

std::uint64_t AppendFile::length() const {
    struct stat sb {};
    if (fd_ < 0 || ::fstat(fd_, &sb) != 0) return 0;
    return static_cast<std::uint64_t>(sb.st_size);
}

Status AppendFile::append_whole(std::string_view bytes, std::size_t* left) {
    if (left) *left = 0;
    std::size_t done = 0;
    const Status written = write_all_to_fd(fd_, bytes, &done);
    if (written.ok() || done == 0) return written;
    // O_APPEND leaves the offset right behind what went out. The cut is made only
    // while the file ends there: bytes another process appended meanwhile stay.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    struct stat sb {};
    const bool cut = end >= static_cast<off_t>(done) && ::fstat(fd_, &sb) == 0 && sb.st_size == end &&
                     truncate(static_cast<std::uint64_t>(end) - done).ok();
    if (!cut && left) *left = done;
    return written;
}

Status AppendFile::truncate(std::uint64_t length) {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return os_error(errno);
    return {};
}

void AppendFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<AppendFile> open_append(const std::filesystem::path& path) {
    // Never through a link planted in the file's place, nor into a FIFO or a
    // device (O_NONBLOCK stays: it changes nothing for a regular file).
    CVSB_TRY(auto opened, open_regular_fd(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644));
    return AppendFile(opened.fd);
}

Result<std::uint64_t> file_length(const std::filesystem::path& path) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return os_error(errno);
    return static_cast<std::uint64_t>(sb.st_size);
}

}  // namespace cvsb::platform
