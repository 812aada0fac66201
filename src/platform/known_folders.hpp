// The user's roaming application-data folder, under which the per-user folder
// lies: $XDG_CONFIG_HOME when absolute, else $HOME/.config on Linux;
// SHGetKnownFolderPath(FOLDERID_RoamingAppData) on Windows.
#pragma once

#include <filesystem>
#include <optional>

namespace cvsb::platform {

// None when the system names no such folder for this user.
std::optional<std::filesystem::path> roaming_app_data_dir();

// Tests point the lookup at a throw-away folder (none: back to the system's).
// On Linux the tests set XDG_CONFIG_HOME instead; this serves the same there.
void override_roaming_app_data_dir(std::optional<std::filesystem::path> dir);

}  // namespace cvsb::platform
