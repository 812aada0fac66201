#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "platform/linux/fd_io.hpp"

namespace cvsb::platform {
namespace fs = std::filesystem;

namespace {

// Closes the descriptor when the reader returns.
struct OwnedFd {
    int fd;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Everything up to the end; more than `max_bytes` (the file may grow while it is
// read) is too_large.
Result<std::string> read_to_end(int fd, std::uint64_t max_bytes) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return out;
        if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return file_too_large(max_bytes);
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    OwnedFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return os_error(errno);
    return read_to_end(file.fd, std::numeric_limits<std::uint64_t>::max());
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
    CVSB_TRY(auto opened, open_regular_fd(path, O_RDONLY));
    OwnedFd file{opened.fd};
    if (static_cast<std::uint64_t>(opened.st.st_size) > max_bytes) return file_too_large(max_bytes);
    return read_to_end(file.fd, max_bytes);
}

Result<std::string> read_trusted_file(const fs::path& path, std::uint64_t max_bytes) {
    CVSB_TRY(auto opened, open_regular_fd(path, O_RDONLY));
    OwnedFd file{opened.fd};
    // Judged on the file read, never on whatever the path leads to by then.
    if (auto why = distrust_reason(opened.st.st_uid, opened.st.st_mode, ::geteuid())) return Error(*why);
    if (static_cast<std::uint64_t>(opened.st.st_size) > max_bytes) return file_too_large(max_bytes);
    return read_to_end(file.fd, max_bytes);
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    fs::path tmp = atomic_write_temp_path(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return os_error(errno);
    ::fchmod(fd, mode);  // umask may have narrowed it further than asked
    auto st = write_all_to_fd(fd, bytes);
    if (st.ok() && ::fsync(fd) != 0) st = os_error(errno);
    if (::close(fd) != 0 && st.ok()) st = os_error(errno);
    if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = os_error(errno);
    if (!st.ok()) {
        ::unlink(tmp.c_str());
        return st;
    }
    // The rename itself lasts only once the folder is synced. Best effort: the file
    // is already in place, and some file systems cannot sync a folder.
    fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return st;
}

std::size_t remove_atomic_write_leftovers(const fs::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!is_atomic_write_temp_name(name)) continue;
        struct stat sb {};
        if (::lstat(it->path().c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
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

std::optional<std::int64_t> folder_change_stamp(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool path_exists(const fs::path& path) {
    struct stat sb {};
    return ::stat(path.c_str(), &sb) == 0;
}

Result<bool> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return os_error(errno);
}

Result<std::string> read_private_file(const fs::path& path, std::uint64_t max_bytes, bool folder_private) {
    CVSB_TRY(auto opened, open_regular_fd(path, O_RDONLY | O_NOFOLLOW));
    OwnedFd file{opened.fd};
    const struct stat& sb = opened.st;
    // Others may have written it only while they could reach it.
    const mode_t judged = folder_private ? (sb.st_mode & ~(S_IWGRP | S_IWOTH)) : sb.st_mode;
    if (auto why = distrust_reason(sb.st_uid, judged, ::geteuid())) return Error(*why);
    // The mode of this very file, never of whatever a path leads to by then.
    if ((sb.st_mode & 077) != 0) ::fchmod(file.fd, 0600);
    if (static_cast<std::uint64_t>(sb.st_size) > max_bytes) return file_too_large(max_bytes);
    return read_to_end(file.fd, max_bytes);
}

bool folder_is_private(const fs::path& dir) {
    struct stat sb {};
    return ::stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_uid == ::geteuid() && (sb.st_mode & 077) == 0;
}

Result<std::optional<unsigned>> make_folder_private(const fs::path& dir) {
    // Through a descriptor, so the mode checked is the mode changed.
    OwnedFd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) return os_error(errno);
    struct stat sb {};
    if (::fstat(folder.fd, &sb) != 0) return os_error(errno);
    if (sb.st_uid != ::geteuid()) return Error(fmt::format("owned by another user (uid {})", sb.st_uid));
    const unsigned was = sb.st_mode & 07777;
    if ((was & 077) == 0) return std::optional<unsigned>();
    if (::fchmod(folder.fd, was & 07700) != 0) return os_error(errno);
    return std::optional<unsigned>(was);
}

}  // namespace cvsb::platform
