#include "cli.hpp"

namespace cvsb {

// Placeholder until this mode is built.
Status run_service() { return Error("not available in this build"); }

}  // namespace cvsb
