#include "registry/config_dir.hpp"

#include <cstdlib>

#include "platform/fs.hpp"

namespace cvsb {
namespace fs = std::filesystem;

namespace {
const char* env_or_null(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}
}  // namespace

Result<fs::path> config_dir_path() {
    fs::path base;
    if (const char* xdg = env_or_null("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else if (const char* home = env_or_null("HOME"); home != nullptr && fs::path(home).is_absolute()) {
        base = fs::path(home) / ".config";
    } else {
        return Error(kNoConfigDirMessage);
    }
    return base / "Corvella" / "Sonobridge";
}

Result<fs::path> config_dir() {
    CVSB_TRY(auto dir, config_dir_path());
    CVSB_TRY_VOID(platform::create_dir_all(dir, 0700).context("create config dir " + dir.string()));
    return dir;
}

}  // namespace cvsb
