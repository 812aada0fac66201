// A file opened for appending (created when missing, not inherited by child
// processes) that other processes may read, rename, delete or append to meanwhile;
// used by the rolling log. An append is whole or, as far as the system allows,
// nothing: what a write that fails part way (a full disk) put into the file is cut
// off again, so a reader never finds half a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/native_handle.hpp"
#include "util/error.hpp"

namespace cvsb::platform {

class AppendFile {
public:
    AppendFile() = default;
    explicit AppendFile(NativeHandle fd) : fd_(fd) {}
    AppendFile(AppendFile&& o) noexcept : fd_(o.fd_) { o.fd_ = kNoHandle; }
    AppendFile& operator=(AppendFile&& o) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() { close(); }

    bool is_open() const { return fd_ >= 0; }
    // Length from the file's metadata; 0 when that query fails.
    std::uint64_t length() const;
    // Appends every byte (retrying short writes); errors read "<os text> (os error N)".
    // On failure the bytes that went out are cut off the file again; `left`, when
    // given, receives how many stay: 0 unless the cut could not be made (another
    // process appended behind them, or the cut itself failed).
    Status append_whole(std::string_view bytes, std::size_t* left = nullptr);
    // Cuts the file to `length` bytes.
    Status truncate(std::uint64_t length);
    void close();

private:
    NativeHandle fd_ = kNoHandle;
};

// Errors read "<os text> (os error N)"; a symbolic link in the file's place is
// never followed ("is a symbolic link; links are not followed (os error 40)").
Result<AppendFile> open_append(const std::filesystem::path& path);
// The length of the file at `path` (following the path, not a descriptor).
Result<std::uint64_t> file_length(const std::filesystem::path& path);

}  // namespace cvsb::platform
