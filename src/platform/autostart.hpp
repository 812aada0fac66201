// Start at log-in through the system's own entry, read and written there (no
// copy is kept anywhere else).
// Windows: the value "Corvella Sonobridge" under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run holding the program's
// quoted path.
// Linux: the XDG autostart entry "corvella-sonobridge.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) whose Exec is the
// program's path; written whole and atomically, removed to turn it off. An entry
// the desktop was told to skip (Hidden=true, X-GNOME-Autostart-enabled=false)
// counts as none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace cvsb::platform {

inline constexpr const char* kAutostartName = "Corvella Sonobridge";

struct AutostartEntry {
    std::string program;        // what the entry starts, as it names it
    bool this_program = false;  // it names `program` (the running program by default)
};

// Where the entry lives, for messages: the registry value's name or the file's path.
std::string autostart_location();

// The program an entry for the running program starts: its own path (on
// Windows the windowed .exe, also when the console twin .com runs).
Result<std::filesystem::path> autostart_program();

// The entry as it is now; none when there is no entry. Errors: the entry could
// not be read (not what "none" means).
Result<std::optional<AutostartEntry>> read_autostart(const std::filesystem::path& program);
Result<std::optional<AutostartEntry>> read_autostart();

// On: an entry that starts `program`, replacing whatever entry was there. Off:
// no entry (none there is fine). Errors carry the place and the system's cause.
Status set_autostart(const std::filesystem::path& program, bool on);
Status set_autostart(bool on);

// Tests point the Windows entry at another key under HKCU (a throw-away one;
// none: back to the Run key). On Linux the tests set XDG_CONFIG_HOME instead,
// and this does nothing.
void override_autostart_key(std::optional<std::string> key);

}  // namespace cvsb::platform
