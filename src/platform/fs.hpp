// File-system primitives. Every write is whole-file and atomic: a temporary
// file in the same folder, flushed, then renamed over the target. Every
// descriptor is close-on-exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace cvsb::platform {

// Errors read "<os text> (os error N)" and carry the ErrorCode of a missing or
// existing file; callers add their own context.
Result<std::string> read_file(const std::filesystem::path& path);
// The too_large error of read_regular_file: "larger than N MiB" for a cap of
// whole mebibytes, else "larger than N bytes".
Error file_too_large(std::uint64_t max_bytes);
// The not_regular_file error: "not a regular file".
Error not_a_regular_file();
// Reads a regular file of at most `max_bytes` without blocking on it (a FIFO or
// a device is never opened for reading), refusing it by its size before reading
// anything. Errors: not_regular_file ("not a regular file"), too_large ("larger
// than ..."), else the system's error.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);
// Reads a file that decides whom the program trusts (the portal's settings) as
// read_regular_file does, and refuses it when anybody but the user could have
// written it: owned by another user than the user or root ("owned by another
// user (uid N)"), or writable by group or others ("writable by others (mode
// 0664)"). Windows: the profile's ACL keeps the per-user folder to the user,
// SYSTEM and the administrators; a regular file there is taken as it is.
Result<std::string> read_trusted_file(const std::filesystem::path& path, std::uint64_t max_bytes);
// Writes `bytes` to a temporary file beside `path` (".tmp-" and 16 hex digits),
// fsyncs it, renames it over `path` and syncs the folder. `mode` applies to the
// new file.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);
// A fresh temporary name beside `path` for write_file_atomic.
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& path);
// Whether a file name is one of write_file_atomic's temporary names.
bool is_atomic_write_temp_name(std::string_view name);
// Removes the regular files of `dir` whose names are temporary names of
// write_file_atomic (left behind by a killed writer); returns how many went.
// A missing folder holds none.
std::size_t remove_atomic_write_leftovers(const std::filesystem::path& dir);
// Renames `from` to `to` only when `to` does not exist (atomically); EEXIST otherwise.
Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates the folder and its missing parents; new folders get `mode`.
Status create_dir_all(const std::filesystem::path& path, unsigned mode = 0755);
bool path_exists(const std::filesystem::path& path);
// A stamp of a folder that changes when a file is created in it, renamed into
// or out of it, or removed (its modification time at the system's full
// resolution: the standard library's is whole seconds on Windows); none when
// the folder cannot be looked at.
std::optional<std::int64_t> folder_change_stamp(const std::filesystem::path& dir);
// Unlinks a file (never a folder). True when it was removed, false when there
// was none; any other failure (permissions, I/O, a folder) is an error.
Result<bool> remove_file(const std::filesystem::path& path);
// Reads a file that is its owner's alone (the install token) as
// read_trusted_file does, never through a symbolic link in its place ("is a
// symbolic link; links are not followed (os error 40)"). A file that others may
// read is narrowed to mode 0600 through the open descriptor (best effort: a
// failure leaves the mode as it was), and so is one they may write when
// `folder_private` says that nobody else could reach it: it is read then.
Result<std::string> read_private_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      bool folder_private);
// Whether nobody but its owner, the user, may enter the folder (no group or
// other permission bits); false when it cannot be looked at. Windows: true (the
// profile's ACL).
bool folder_is_private(const std::filesystem::path& dir);
// Makes a folder the user owns the user's alone (mode 0700); returns the mode it
// had when that was wider, none when it was the user's alone already. A folder
// of another user is left as it is: "owned by another user (uid N)". Windows:
// nothing to do, the profile's ACL rules.
Result<std::optional<unsigned>> make_folder_private(const std::filesystem::path& dir);

}  // namespace cvsb::platform
