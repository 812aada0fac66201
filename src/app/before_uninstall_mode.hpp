// "--before-uninstall": the Windows uninstaller's hook, run from the installed
// program file before the files go. When a program runs from that file, it
// rings the quit bell of this user's per-user folder, which only a program run
// from that same file hears (it ends in order, as on Quit; a portable copy
// elsewhere runs on), and waits up
// to 20 s until no other process runs this program file; when one still does,
// it says so (a message box unless --quiet) and waits as long again once. Then
// it removes the start-at-log-in entry when that starts this program file, also
// when the program still runs (not with --keep-start-at-login: an upgrade keeps
// the user's choice); an entry for another copy stays. The installer removes the
// entry through this hook alone. It never creates the per-user folder and leaves
// everything in it alone. Fails only when the program still runs or the entry
// cannot be removed.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace cvsb::app {

inline constexpr const char* kStillRunningText =
    "Corvella Sonobridge is still running, and its files cannot be removed while it runs.\n\n"
    "Quit it (its tray icon's menu → Quit, or Quit in its window), then choose OK.";

Status run_before_uninstall_mode(const std::vector<std::string>& args);

}  // namespace cvsb::app
