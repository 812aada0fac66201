// Opening, judging and writing through file descriptors, shared by the
// platform's file modules.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace cvsb::platform {

// Writes every byte, retrying short and interrupted writes; errors read
// "<os text> (os error N)". `written`, when given, holds how many bytes went out,
// also when the write fails part-way.
Status write_all_to_fd(int fd, std::string_view bytes, std::size_t* written = nullptr);

// The error of an open with O_NOFOLLOW: ELOOP there means a symbolic link stands
// in the file's place, said as such; any other errno as os_error gives it.
Error no_follow_open_error(int errnum);

// A regular file opened by open_regular_fd, with what fstat said of it.
struct RegularFd {
    int fd = -1;
    struct stat st {};
};

// Opens `path` with `flags` (O_CLOEXEC and O_NONBLOCK added, so a FIFO without
// a writer or a reader never holds the open up) and keeps the descriptor only
// for a regular file: anything else, also a FIFO or socket that the open itself
// refuses (ENXIO), is not_regular_file ("not a regular file"). Other failures
// read as no_follow_open_error gives them.
Result<RegularFd> open_regular_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Why a file that decides whom the program trusts must not be used: owned by
// another user than `user` and root ("owned by another user (uid N)"), or
// writable by others than its owner ("writable by others (mode 0664)"); none
// when it may be used.
std::optional<std::string> distrust_reason(uid_t owner, mode_t mode, uid_t user);

}  // namespace cvsb::platform
