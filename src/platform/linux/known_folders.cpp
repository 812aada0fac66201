#include "platform/known_folders.hpp"

#include <cstdlib>
#include <mutex>

namespace cvsb::platform {
namespace fs = std::filesystem;

namespace {
std::mutex g_override_mutex;
std::optional<fs::path> g_override;

const char* env_or_null(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}
}  // namespace

std::optional<fs::path> roaming_app_data_dir() {
    {
        std::lock_guard lock(g_override_mutex);
        if (g_override) return g_override;
    }
    if (const char* xdg = env_or_null("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) return fs::path(xdg);
    if (const char* home = env_or_null("HOME"); home != nullptr && fs::path(home).is_absolute())
        return fs::path(home) / ".config";
    return std::nullopt;
}

void override_roaming_app_data_dir(std::optional<fs::path> dir) {
    std::lock_guard lock(g_override_mutex);
    g_override = std::move(dir);
}

}  // namespace cvsb::platform
