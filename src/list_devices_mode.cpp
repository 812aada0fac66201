#include "cli.hpp"

namespace cvsb {

// Placeholder until this mode is built.
Status run_list_devices_mode(const std::vector<std::string>&) { return Error("not available in this build"); }

}  // namespace cvsb
