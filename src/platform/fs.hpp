// File-system primitives. Every write is whole-file and atomic: a temporary
// file in the same folder, flushed, then renamed over the target. Every
// descriptor is close-on-exec.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace cvsb::platform {

// Errors read "<os text> (os error N)" and carry the ErrorCode of a missing or
// existing file; callers add their own context.
Result<std::string> read_file(const std::filesystem::path& path);
// Writes `bytes` to a temporary file beside `path`, fsyncs it and renames it over
// `path`. `mode` applies to the new file.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);
// Renames `from` to `to` only when `to` does not exist (atomically); EEXIST otherwise.
Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates the folder and its missing parents; new folders get `mode`.
Status create_dir_all(const std::filesystem::path& path, unsigned mode = 0755);
bool path_exists(const std::filesystem::path& path);
// Takes the group's and others' permissions off an existing file (mode 0600);
// best effort, a failure leaves the file as it was.
void narrow_to_owner(const std::filesystem::path& path);
// Copies a file whole (atomically on the target side).
Status copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace cvsb::platform
