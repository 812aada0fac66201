// "--import-cal --device NAME --from PATH": imports a vendor calibration file
// and says on standard output where it was stored: under the stable mic id the
// name is bound to in the mic-identity store, else under the name itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/mic_identity.hpp"
#include "util/error.hpp"

namespace cvsb {

Status run_import_cal_mode(const std::vector<std::string>& args);

// The mic id a device name resolves to (exact, then normalised name), read-only.
std::optional<std::string> import_key_mic_id(const IdentityFile& store, std::string_view device);

}  // namespace cvsb
