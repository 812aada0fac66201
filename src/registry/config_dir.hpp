// The per-user folder in which the program keeps everything:
// the roaming application-data folder (platform/known_folders), then
// "Corvella" and "Sonobridge".
// It is created (mode 0700, with missing parents) on every call.
#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace cvsb::registry {

inline constexpr const char* kNoConfigDirMessage = "no per-user config directory on this OS";

Result<std::filesystem::path> config_dir();

// The folder config_dir would use, without creating it; fails with
// kNoConfigDirMessage when the environment names none.
Result<std::filesystem::path> config_dir_path();

}  // namespace cvsb::registry
