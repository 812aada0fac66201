#include "app/import_cal_mode.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "log/logging.hpp"
#include "platform/console.hpp"
#include "registry/cal_parser.hpp"
#include "registry/cal_store.hpp"
#include "registry/config_dir.hpp"
#include "registry/instance_lock.hpp"
#include "registry/mic_identity.hpp"
#include "util/text_escape.hpp"
#include "util/utf8.hpp"

namespace cvsb::app {
namespace {

// The argument after the first occurrence of `option`; none when the option is
// missing or last.
std::optional<std::string> value_after(const std::vector<std::string>& args, const char* option) {
    auto it = std::find(args.begin(), args.end(), option);
    if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
    return *std::next(it);
}

}  // namespace

std::optional<std::string> import_key_mic_id(const registry::IdentityFile& store, std::string_view device) {
    return resolve_mic_ids_readonly(store, {std::string(device)}).front();
}

std::string import_confirmation(std::string_view device, const std::optional<std::string>& mic_id,
                                std::string_view path) {
    // The device name and path are the user's arguments, the mic id the store's:
    // escaped as the log writes them, so that each stays on its line and none
    // drives the terminal.
    const std::string shown_device = util::escaped(device);
    const std::string shown_path = util::escaped(path);
    if (mic_id) {
        return "Calibration imported for device " + shown_device + " (mic id " + util::escaped(*mic_id) + ") from " +
               shown_path + "\n";
    }
    return "Calibration imported for device " + shown_device + " from " + shown_path + "\n" +
           "No known mic has that name yet; the calibration applies when a device of that name appears.\n";
}

Status run_import_cal_mode(const std::vector<std::string>& args) {
    {
        logging::LogHandle released = logging::init_logging(registry::config_dir_path());
        (void)released;
    }
    auto device = value_after(args, "--device");
    if (!device) return Error("--import-cal requires --device <name>");
    auto path = value_after(args, "--from");
    if (!path) return Error("--import-cal requires --from <path>");

    CVSB_TRY(auto store, registry::open_cal_store());
    // A device the service has already bound keeps its calibration under its mic id
    // (the start-up migration never replaces an id's file): store it there.
    const std::optional<std::string> mic_id = import_key_mic_id(registry::load_identity_store(), *device);
    CVSB_TRY(auto imported, registry::import_cal_file(store, mic_id.value_or(*device), util::utf8::to_path(*path)));

    logging::info("corvella_sonobridge", "cal imported",
                  {logging::text("device", *device), logging::text("mic_id", mic_id.value_or("—")),
                   logging::display("path", *path)});
    logging::flush();
    std::string text = import_confirmation(*device, mic_id, *path);
    // A running program loaded its calibrations when it started.
    if (auto dir = registry::config_dir_path(); dir.ok() && registry::instance_lock_held(*dir)) text += kRunningProgramNote;
    platform::write_stdout_whole(text);
    return {};
}

}  // namespace cvsb::app
