#include "app/before_uninstall_mode.hpp"

#include <algorithm>
#include <chrono>

#include "platform/autostart.hpp"
#include "platform/console.hpp"
#include "platform/dialog.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/show_request.hpp"
#include "registry/config_dir.hpp"

namespace cvsb::app {
namespace {

// An orderly end takes a second or two; a program that does not end by then
// is busy or hung.
constexpr std::chrono::seconds kQuitWait{20};

}  // namespace

Status run_before_uninstall_mode(const std::vector<std::string>& args) {
    auto has = [&](const char* word) { return std::find(args.begin(), args.end(), word) != args.end(); };
    CVSB_TRY(std::string exe, platform::current_exe());

    // Only a program run from this file is asked (the quit bell reaches no other):
    // a copy elsewhere, a portable one, keeps running.
    const bool this_file_runs = !platform::wait_for_other_runs_to_end(exe, std::chrono::milliseconds(0));
    if (auto dir = registry::config_dir_path(); this_file_runs && dir && platform::path_exists(*dir)) {
        if (platform::ring_show_request(*dir, platform::Bell::Quit)) {
            platform::write_stdout_whole("Asked the running Corvella Sonobridge to quit.\n");
        }
    }
    bool ended = platform::wait_for_other_runs_to_end(exe, kQuitWait);
    if (!ended && !has("--quiet")) {
        platform::show_info_message("Corvella Sonobridge", kStillRunningText);
        ended = platform::wait_for_other_runs_to_end(exe, kQuitWait);
    }

    // The installer removes the entry only through this hook: it goes also when the
    // program does not end (its files then go at the next restart), and never
    // when it names another copy.
    if (!has("--keep-start-at-login")) {
        CVSB_TRY(auto entry, platform::read_autostart());
        if (entry && entry->this_program) {
            CVSB_TRY_VOID(platform::set_autostart(false));
            platform::write_stdout_whole("Removed the start-at-log-in entry (" + platform::autostart_location() +
                                         ").\n");
        }
    }
    if (!ended) return Error("Corvella Sonobridge is still running: quit it, then remove it again");
    return {};
}

}  // namespace cvsb::app
