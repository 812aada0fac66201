#include "registry/config_dir.hpp"

#include "platform/fs.hpp"
#include "platform/known_folders.hpp"

namespace cvsb::registry {
namespace fs = std::filesystem;

Result<fs::path> config_dir_path() {
    auto base = platform::roaming_app_data_dir();
    if (!base) return Error(kNoConfigDirMessage);
    return *base / "Corvella" / "Sonobridge";
}

Result<fs::path> config_dir() {
    CVSB_TRY(auto dir, config_dir_path());
    CVSB_TRY_VOID(platform::create_dir_all(dir, 0700).context("create config dir " + dir.string()));
    return dir;
}

}  // namespace cvsb::registry
