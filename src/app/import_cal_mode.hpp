// "--import-cal --device NAME --from PATH": imports a vendor calibration file
// and says on standard output where it was stored: under the stable mic id the
// name is bound to in the mic-identity store, else under the name itself; and,
// while the resident program runs, that it takes the file only at its next start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/mic_identity.hpp"
#include "util/error.hpp"

namespace cvsb::app {

// Added to the confirmation while the resident program runs: it read its
// calibrations at its start.
inline constexpr const char* kRunningProgramNote =
    "The running Sonobridge applies it at its next start (or now: \"📂 Load file\" in its window).\n";

Status run_import_cal_mode(const std::vector<std::string>& args);

// What the mode prints once the file is stored (names and path escaped as in
// the log), without the running program's note.
std::string import_confirmation(std::string_view device, const std::optional<std::string>& mic_id,
                                std::string_view path);

// The mic id a device name resolves to (exact, then normalised name), read-only.
std::optional<std::string> import_key_mic_id(const registry::IdentityFile& store, std::string_view device);

}  // namespace cvsb::app
