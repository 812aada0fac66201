// The resident service: per-user folder, single-instance lock, logging, the
// async runtime, the capture with its fallbacks, channel identities, labels and
// calibration, the analysis pipeline, the portal server and the rebind watcher;
// then the status window until it closes (SIGINT/SIGTERM close it too), and the
// orderly end (exit or relaunch).
#pragma once

#include "util/error.hpp"

namespace cvsb::app {

// The program started without an option.
Status run_service();

}  // namespace cvsb::app
