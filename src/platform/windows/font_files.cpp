#include "platform/font_files.hpp"

#include <windows.h>

#include <string>

namespace cvsb::platform {
namespace {

// The Windows fonts folder, e.g. C:\Windows\Fonts.
std::filesystem::path fonts_folder() {
    wchar_t windows[MAX_PATH] = {};
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    const std::filesystem::path root = n > 0 && n < MAX_PATH ? std::filesystem::path(windows) : L"C:\\Windows";
    return root / L"Fonts";
}

Error windows_error(const std::string& what, DWORD code) {
    return Error(what + ": Windows error " + std::to_string(code));
}

}  // namespace

TextFaces text_faces() {
    const auto dir = fonts_folder();
    auto face = [&](const wchar_t* name) { return FontFace{dir / name, 0}; };
    return {face(L"segoeui.ttf"), face(L"segoeuib.ttf"), face(L"segoeuii.ttf"),
            face(L"consola.ttf"), face(L"consolab.ttf"), face(L"seguisym.ttf")};
}

// Which installed font has a character is not looked up on Windows yet: the
// text faces and the symbol face draw what they have.
std::vector<FontFace> fonts_with_char(char32_t, const FontWish&, std::size_t) { return {}; }

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return windows_error("open " + path.string(), GetLastError());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        const DWORD code = GetLastError();
        CloseHandle(file);
        return code ? windows_error("examine " + path.string(), code)
                    : Error(path.string() + ": not a regular file with content", ErrorCode::not_regular_file);
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const DWORD mapping_error = GetLastError();
    CloseHandle(file);  // the mapping keeps the file
    if (!mapping) return windows_error("map " + path.string(), mapping_error);
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    const DWORD view_error = GetLastError();
    CloseHandle(mapping);  // the view keeps the mapping
    if (!view) return windows_error("map " + path.string(), view_error);
    return MappedFile(static_cast<const unsigned char*>(view), static_cast<std::size_t>(size.QuadPart));
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (data_) UnmapViewOfFile(data_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) UnmapViewOfFile(data_);
}

}  // namespace cvsb::platform
