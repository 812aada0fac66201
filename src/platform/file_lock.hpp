// An exclusive, fail-immediately lock on a file (flock on a close-on-exec
// descriptor). The lock lasts as long as the LockedFile.
#pragma once

#include <filesystem>
#include <optional>

#include "util/error.hpp"

namespace cvsb::platform {

class LockedFile {
public:
    LockedFile() = default;
    explicit LockedFile(int fd) : fd_(fd) {}
    LockedFile(LockedFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    LockedFile& operator=(LockedFile&& o) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile() { close(); }

    bool is_open() const { return fd_ >= 0; }
    // Closing the descriptor releases the lock.
    void close();

private:
    int fd_ = -1;
};

// Opens `path` (created when missing, never truncated, never through a symbolic
// link) and tries to lock it. nullopt: another holder has it (EWOULDBLOCK).
// Errors: "open <path>" or "lock <path>", each over the system's error.
Result<std::optional<LockedFile>> try_lock_file(const std::filesystem::path& path);

}  // namespace cvsb::platform
