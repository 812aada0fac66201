// Entry point: argument scan, mode dispatch and "Error: ..." printing.
#include <algorithm>
#include <string>
#include <vector>

#include "app/before_uninstall_mode.hpp"
#include "app/import_cal_mode.hpp"
#include "app/list_devices_mode.hpp"
#include "app/service.hpp"
#include "platform/console.hpp"
#include "platform/dialog.hpp"
#include "platform/gui_window.hpp"
#include "platform/process.hpp"
#include "platform/thread_name.hpp"

int main(int argc, char** argv) {
    // A windowed program on Windows: print to the console it was started from.
    cvsb::platform::attach_parent_console();
    // Before any thread: the window and the tray each talk to the display.
    cvsb::platform::prepare_gui_threads();
    cvsb::platform::set_thread_name("main");
    const std::vector<std::string> args = cvsb::platform::command_line_args(argc, argv);
    auto has = [&](const char* word) { return std::find(args.begin(), args.end(), word) != args.end(); };

    cvsb::Status result;
    if (has("--import-cal")) {
        result = cvsb::app::run_import_cal_mode(args);
    } else if (has("--list-devices")) {
        result = cvsb::app::run_list_devices_mode(args);
    } else if (has("--before-uninstall")) {
        result = cvsb::app::run_before_uninstall_mode(args);
    } else {
        result = cvsb::app::run_service();
    }
    if (!result.ok()) {
        const std::string text = "Error: " + result.error().report();
        cvsb::platform::write_stderr_whole(text + "\n");
        // Started from Explorer or a desktop launcher, nobody sees standard error;
        // a silent uninstall (--quiet) must not wait for a box.
        if (!cvsb::platform::stderr_is_seen() && !has("--quiet")) {
            cvsb::platform::show_error_message("Corvella Sonobridge", text);
        }
        return 1;
    }
    return 0;
}
