// The program's three modes, chosen by main from the command line.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace cvsb {

// "--import-cal --device NAME --from PATH": imports a vendor calibration file.
Status run_import_cal_mode(const std::vector<std::string>& args);
// "--list-devices": prints the input-device inventory and the saved selection.
Status run_list_devices_mode(const std::vector<std::string>& args);
// No option: the resident service.
Status run_service();

}  // namespace cvsb
