#include "registry/config_dir.hpp"

#include <fmt/format.h>

#include "log/logging.hpp"
#include "platform/fs.hpp"
#include "platform/known_folders.hpp"

namespace cvsb::registry {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kConfigDirTarget = "corvella_sonobridge";
}  // namespace

Result<std::string> read_stored_file(const fs::path& path) {
    return platform::read_regular_file(path, kMaxStoredFileBytes);
}

void make_config_dir_private(const fs::path& dir) {
    auto was = platform::make_folder_private(dir);
    if (!was.ok()) {
        logging::warn(kConfigDirTarget, "per-user folder left as it is — others may reach its files",
                      {logging::display("path", dir.string()), logging::display("error", was.error().chain_text())});
    } else if (*was) {
        logging::warn(kConfigDirTarget, "per-user folder was open to others — it is the user's alone now",
                      {logging::display("path", dir.string()), logging::display("mode", fmt::format("{:04o}", **was))});
    }
}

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
