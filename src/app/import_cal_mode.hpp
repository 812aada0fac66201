// "--import-cal --device NAME --from PATH": imports a vendor calibration file
// and says on standard output where it was stored.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace cvsb {

Status run_import_cal_mode(const std::vector<std::string>& args);

}  // namespace cvsb
