// An exclusive, fail-immediately lock on a file (flock on a close-on-exec
// descriptor on Linux, LockFileEx on a non-inherited handle on Windows). The lock
// lasts as long as the LockedFile.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/native_handle.hpp"
#include "util/error.hpp"

namespace cvsb::platform {

class LockedFile {
public:
    LockedFile() = default;
    explicit LockedFile(NativeHandle fd) : fd_(fd) {}
    LockedFile(LockedFile&& o) noexcept : fd_(o.fd_) { o.fd_ = kNoHandle; }
    LockedFile& operator=(LockedFile&& o) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile() { close(); }

    bool is_open() const { return fd_ >= 0; }
    // Closing the descriptor releases the lock.
    void close();
    // Gives the lock up but keeps the file open, so that relock() needs no new
    // open (it works in a folder that has since become read-only).
    void unlock();
    // Tries to take the lock back without waiting: true when it is ours again,
    // false while another holder has it. Errors read "<os text> (os error N)".
    Result<bool> relock();

private:
    NativeHandle fd_ = kNoHandle;
};

// Opens `path` (created when missing, never truncated, never through a symbolic
// link) and tries to lock it. nullopt: another holder has it (EWOULDBLOCK;
// ERROR_LOCK_VIOLATION on Windows). Errors: "open <path>" or "lock <path>", each
// over the system's error.
Result<std::optional<LockedFile>> try_lock_file(const std::filesystem::path& path);

}  // namespace cvsb::platform
