#include "platform/tray_indicator.hpp"

#include <windows.h>

#include <system_error>

#include "platform/random.hpp"
#include "platform/windows/win_text.hpp"

namespace cvsb::platform {

Result<PrivateDir> PrivateDir::create(std::string_view prefix) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) return win_error(GetLastError());
    // The user's own temporary folder, which the profile's ACL keeps private.
    std::filesystem::path dir = std::filesystem::path(temp) / (std::string(prefix) + random_hex(8));
    if (!CreateDirectoryW(dir.c_str(), nullptr)) return win_error(GetLastError());
    return PrivateDir(dir);
}

PrivateDir::~PrivateDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

struct NativeTray::Impl {};

NativeTray::NativeTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NativeTray::~NativeTray() = default;

Result<std::unique_ptr<NativeTray>> NativeTray::create(const std::vector<TrayMenuItem>& /*menu*/,
                                                        const std::filesystem::path& /*icon_png*/,
                                                        const std::string& /*tooltip*/, const std::string& /*id*/) {
    // The notification-area icon is not built on Windows yet; the window is the way in.
    return Error("no tray icon on Windows yet");
}

void NativeTray::pump() {}

std::optional<std::size_t> NativeTray::next_click() { return std::nullopt; }

}  // namespace cvsb::platform
