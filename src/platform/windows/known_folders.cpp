#include "platform/known_folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <mutex>

namespace cvsb::platform {
namespace fs = std::filesystem;

namespace {
std::mutex g_override_mutex;
std::optional<fs::path> g_override;
}  // namespace

std::optional<fs::path> roaming_app_data_dir() {
    {
        std::lock_guard lock(g_override_mutex);
        if (g_override) return g_override;
    }
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw);
    std::optional<fs::path> out;
    if (SUCCEEDED(hr) && raw != nullptr) out = fs::path(raw);
    CoTaskMemFree(raw);  // also after a failure: the shell may have allocated
    return out;
}

void override_roaming_app_data_dir(std::optional<fs::path> dir) {
    std::lock_guard lock(g_override_mutex);
    g_override = std::move(dir);
}

}  // namespace cvsb::platform
