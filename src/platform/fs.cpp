#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "platform/random.hpp"

namespace cvsb::platform {
namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return os_error(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

static Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    // A short name of its own: the target's name may already take the whole name length.
    fs::path tmp = path.parent_path() / fmt::format(".tmp-{}", random_hex(8));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return os_error(errno);
    ::fchmod(fd, mode);  // umask may have narrowed it further than asked
    auto st = write_all(fd, bytes);
    if (st.ok() && ::fsync(fd) != 0) st = os_error(errno);
    if (::close(fd) != 0 && st.ok()) st = os_error(errno);
    if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = os_error(errno);
    if (!st.ok()) ::unlink(tmp.c_str());
    return st;
}

Status rename_noreplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int e = errno;
    if (e != EINVAL && e != ENOSYS) return os_error(e);
    // File systems without RENAME_NOREPLACE: link fails when the target exists.
    if (::link(from.c_str(), to.c_str()) != 0) return os_error(errno);
    if (::unlink(from.c_str()) != 0) return os_error(errno);
    return {};
}

Status create_dir_all(const fs::path& path, unsigned mode) {
    if (path.empty()) return {};
    struct stat sb {};
    if (::stat(path.c_str(), &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) return {};
        return os_error(ENOTDIR);
    }
    if (path.has_parent_path() && path.parent_path() != path) {
        CVSB_TRY_VOID(create_dir_all(path.parent_path(), mode));
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return os_error(errno);
    return {};
}

bool path_exists(const fs::path& path) {
    struct stat sb {};
    return ::stat(path.c_str(), &sb) == 0;
}

void narrow_to_owner(const fs::path& path) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) == 0 && (sb.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
}

Status copy_file_atomic(const fs::path& from, const fs::path& to) {
    CVSB_TRY(auto bytes, read_file(from));
    return write_file_atomic(to, bytes, 0600);
}

}  // namespace cvsb::platform
