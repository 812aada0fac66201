#include "platform/fs.hpp"

#include <windows.h>

#include <limits>
#include <thread>


#include "platform/windows/handle_io.hpp"
#include "platform/windows/win_text.hpp"

namespace cvsb::platform {
namespace fs = std::filesystem;

namespace {
// Virus scanners and the search indexer open fresh files for a moment; a rename
// over such a file fails with a sharing violation (or access denied) meanwhile.
constexpr int kRenameAttempts = 40;
constexpr auto kRenameRetryPause = std::chrono::milliseconds(25);

struct OwnedFile {
    HANDLE h;
    ~OwnedFile() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

HANDLE open_for_reading(const fs::path& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

Result<std::string> read_to_end(HANDLE h, std::uint64_t max_bytes) {
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            const DWORD e = GetLastError();
            if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return out;
            return win_error(e);
        }
        if (n == 0) return out;
        if (out.size() + n > max_bytes) return file_too_large(max_bytes);
        out.append(buf, n);
    }
}

bool is_retryable_rename_error(DWORD e) {
    return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    OwnedFile file{open_for_reading(path)};
    if (file.h == INVALID_HANDLE_VALUE) return win_error(GetLastError());
    return read_to_end(file.h, std::numeric_limits<std::uint64_t>::max());
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return win_error(GetLastError());
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return not_a_regular_file();
    OwnedFile file{open_for_reading(path)};
    if (file.h == INVALID_HANDLE_VALUE) return win_error(GetLastError());
    // Devices (CON, NUL, COM1) and pipes are no regular files.
    if (GetFileType(file.h) != FILE_TYPE_DISK) return not_a_regular_file();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.h, &size)) return win_error(GetLastError());
    if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) return file_too_large(max_bytes);
    return read_to_end(file.h, max_bytes);
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned /*mode: the profile's ACL rules*/) {
    const fs::path tmp = atomic_write_temp_path(path);
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win_error(GetLastError());
    Status st = write_all_to_handle(h, bytes);
    if (st.ok() && !FlushFileBuffers(h)) st = win_error(GetLastError());
    CloseHandle(h);
    if (st.ok()) {
        for (int attempt = 1;; ++attempt) {
            if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
            const DWORD e = GetLastError();
            if (!is_retryable_rename_error(e) || attempt == kRenameAttempts) {
                st = win_error(e);
                break;
            }
            std::this_thread::sleep_for(kRenameRetryPause);
        }
    }
    if (!st.ok()) DeleteFileW(tmp.c_str());
    return st;
}

std::size_t remove_atomic_write_leftovers(const fs::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_atomic_write_temp_name(it->path().filename().string())) continue;
        const DWORD attrs = GetFileAttributesW(it->path().c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES ||
            (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
            continue;
        if (DeleteFileW(it->path().c_str())) ++removed;
    }
    return removed;
}

Status rename_noreplace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    return win_error(GetLastError());
}

Status create_dir_all(const fs::path& path, unsigned /*mode*/) {
    if (path.empty()) return {};
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
        return win_error(ERROR_DIRECTORY);
    }
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) CVSB_TRY_VOID(create_dir_all(parent, 0));
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return win_error(GetLastError());
    return {};
}

bool path_exists(const fs::path& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// NTFS moves a folder's last-write time (in 100 ns steps) when an entry is
// added, renamed or removed.
std::optional<std::int64_t> folder_change_stamp(const fs::path& dir) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(dir.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                     data.ftLastWriteTime.dwLowDateTime);
}

Result<bool> remove_file(const fs::path& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return false;
        return win_error(e);
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return win_error(ERROR_ACCESS_DENIED);  // what DeleteFileW says of a folder
    if (DeleteFileW(path.c_str())) return true;
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return false;
    return win_error(e);
}

// The per-user folder lies in the profile, whose ACL already keeps it to the
// user (with SYSTEM and the administrators), and nobody else can plant a file or
// a link there: a file read there is as trusted as the profile itself.
Result<std::string> read_trusted_file(const fs::path& path, std::uint64_t max_bytes) {
    return read_regular_file(path, max_bytes);
}

Result<std::string> read_private_file(const fs::path& path, std::uint64_t max_bytes, bool /*folder_private*/) {
    return read_regular_file(path, max_bytes);
}

bool folder_is_private(const fs::path& /*dir*/) { return true; }

Result<std::optional<unsigned>> make_folder_private(const fs::path& /*dir*/) { return std::optional<unsigned>(); }

}  // namespace cvsb::platform
