// The per-user folder in which the program keeps everything:
// the roaming application-data folder (platform/known_folders), then
// "Corvella" and "Sonobridge".
// It is created (mode 0700, with missing parents) on every call; the service's
// start makes an existing one the user's alone. Every store, settings and
// calibration file is read whole with one cap, and only when it is a regular file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace cvsb::registry {

inline constexpr const char* kNoConfigDirMessage = "no per-user config directory on this OS";

// The largest store, settings or calibration file that is read.
inline constexpr std::uint64_t kMaxStoredFileBytes = 4 * 1024 * 1024;

// A stored file's text: a regular file of at most kMaxStoredFileBytes, never
// waited on (a FIFO) and refused by its size before anything is read. Errors:
// not_regular_file ("not a regular file"), too_large ("larger than 4 MiB"), else
// the system's error.
Result<std::string> read_stored_file(const std::filesystem::path& path);

Result<std::filesystem::path> config_dir();

// The folder config_dir would use, without creating it; fails with
// kNoConfigDirMessage when the environment names none.
Result<std::filesystem::path> config_dir_path();

// Makes the per-user folder the user's alone (mode 0700) when it is the user's;
// logs at WARN the mode it had when that was wider, and a folder of another
// user, which is left as it is. Windows keeps the profile's ACL.
void make_config_dir_private(const std::filesystem::path& dir);

}  // namespace cvsb::registry
