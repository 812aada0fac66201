#include "app/import_cal_mode.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "log/logging.hpp"
#include "registry/cal_parser.hpp"
#include "registry/cal_store.hpp"
#include "registry/config_dir.hpp"

namespace cvsb {
namespace {

// The argument after the first occurrence of `option`; none when the option is
// missing or last.
std::optional<std::string> value_after(const std::vector<std::string>& args, const char* option) {
    auto it = std::find(args.begin(), args.end(), option);
    if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
    return *std::next(it);
}

}  // namespace

Status run_import_cal_mode(const std::vector<std::string>& args) {
    {
        LogHandle released = logging::init_logging(config_dir_path());
        (void)released;
    }
    auto device = value_after(args, "--device");
    if (!device) return Error("--import-cal requires --device <name>");
    auto path = value_after(args, "--from");
    if (!path) return Error("--import-cal requires --from <path>");

    CVSB_TRY(auto store, audio::open_cal_store());
    CVSB_TRY(auto imported, audio::import_cal_file(store, *device, *path));

    logging::info("corvella_sonobridge", "cal imported",
                  {logging::text("device", *device), logging::display("path", *path)});
    logging::flush();
    std::string line = "Calibration imported for device " + *device + " from " + *path + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace cvsb
