#include "platform/file_lock.hpp"

#include <windows.h>

#include "platform/fs.hpp"
#include "platform/windows/win_text.hpp"

namespace cvsb::platform {

LockedFile& LockedFile::operator=(LockedFile&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = kNoHandle;
    }
    return *this;
}

void LockedFile::close() {
    if (fd_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(fd_));
    fd_ = kNoHandle;
}

void LockedFile::unlock() {
    if (fd_ < 0) return;
    OVERLAPPED at_zero{};
    UnlockFileEx(reinterpret_cast<HANDLE>(fd_), 0, MAXDWORD, MAXDWORD, &at_zero);
}

Result<bool> LockedFile::relock() {
    if (fd_ < 0) return win_error(ERROR_INVALID_HANDLE);
    OVERLAPPED at_zero{};
    if (LockFileEx(reinterpret_cast<HANDLE>(fd_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &at_zero)) {
        return true;
    }
    const DWORD e = GetLastError();
    if (e == ERROR_LOCK_VIOLATION) return false;
    return win_error(e);
}

Result<std::optional<LockedFile>> try_lock_file(const std::filesystem::path& path) {
    // Opened for writing, created when missing, never truncated; others may read,
    // write and delete it. The handle is not inherited (no security attributes).
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win_error("open " + path.string(), GetLastError());
    LockedFile file(reinterpret_cast<NativeHandle>(h));
    // A device or a pipe in the file's place: nothing to lock.
    if (GetFileType(h) != FILE_TYPE_DISK) return not_a_regular_file().context("open " + path.string());
    OVERLAPPED at_zero{};
    // The whole range from 0: both 32-bit halves of the length all ones.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at_zero)) {
        return std::optional<LockedFile>(std::move(file));
    }
    const DWORD e = GetLastError();
    if (e == ERROR_LOCK_VIOLATION) return std::optional<LockedFile>();
    return win_error("lock " + path.string(), e);
}

}  // namespace cvsb::platform
