#include "platform/append_file.hpp"

#include <windows.h>

#include "platform/fs.hpp"
#include "platform/windows/handle_io.hpp"
#include "platform/windows/win_text.hpp"

namespace cvsb::platform {

namespace {
HANDLE as_handle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = kNoHandle;
    }
    return *this;
}

std::uint64_t AppendFile::length() const {
    LARGE_INTEGER size{};
    if (fd_ < 0 || !GetFileSizeEx(as_handle(fd_), &size)) return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

Status AppendFile::append_whole(std::string_view bytes, std::size_t* left) {
    if (left) *left = 0;
    LARGE_INTEGER before{};
    const bool known = GetFileSizeEx(as_handle(fd_), &before) != 0;
    std::size_t done = 0;
    const Status written = write_all_to_handle(as_handle(fd_), bytes, &done);
    if (written.ok() || done == 0) return written;
    // The cut is made only when the file grew by exactly what went out: bytes
    // another process appended meanwhile stay.
    LARGE_INTEGER after{};
    const bool cut = known && GetFileSizeEx(as_handle(fd_), &after) &&
                     static_cast<std::uint64_t>(after.QuadPart) == static_cast<std::uint64_t>(before.QuadPart) + done &&
                     truncate(static_cast<std::uint64_t>(before.QuadPart)).ok();
    if (!cut && left) *left = done;
    return written;
}

Status AppendFile::truncate(std::uint64_t length) {
    // This handle may only append; a second one on the same file, with write
    // access, may set its end.
    HANDLE w = ReOpenFile(as_handle(fd_), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (w == INVALID_HANDLE_VALUE) return win_error(GetLastError());
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    const BOOL set = SetFileInformationByHandle(w, FileEndOfFileInfo, &end, sizeof end);
    const DWORD err = GetLastError();
    CloseHandle(w);
    if (!set) return win_error(err);
    return {};
}

void AppendFile::close() {
    if (fd_ >= 0) CloseHandle(as_handle(fd_));
    fd_ = kNoHandle;
}

Result<AppendFile> open_append(const std::filesystem::path& path) {
    // FILE_APPEND_DATA alone: every write lands at the end, as with O_APPEND. The
    // sharing lets other processes read, append, rename and delete the file.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win_error(GetLastError());
    AppendFile file(reinterpret_cast<NativeHandle>(h));
    // Never into a device or a pipe in the file's place.
    if (GetFileType(h) != FILE_TYPE_DISK) return not_a_regular_file();
    return file;
}

Result<std::uint64_t> file_length(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return win_error(GetLastError());
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace cvsb::platform
