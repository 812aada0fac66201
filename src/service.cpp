// The resident service: per-user folder, single-instance lock, logging, install
// token, then the run until SIGINT/SIGTERM, and the orderly end.
#include <optional>

#include "build_config.hpp"
#include "cli.hpp"
#include "config_dir.hpp"
#include "install_token.hpp"
#include "instance_lock.hpp"
#include "logging.hpp"
#include "platform/file_lock.hpp"
#include "platform/fpu.hpp"
#include "platform/process.hpp"
#include "platform/stop_signal.hpp"

namespace cvsb {
namespace {

constexpr const char* kTarget = "corvella_sonobridge";

// The lock on the per-user folder, or nullopt when another instance kept it through
// the retries (the user has been told; the run ends with success).
Result<std::optional<platform::LockedFile>> take_instance_lock(const std::filesystem::path& dir) {
    auto lock = acquire_instance_lock(dir);
    if (lock.ok() && !lock->has_value()) show_already_running();
    return lock;
}

Result<std::string> load_or_create_install_token() {
    auto dir = config_dir();
    if (!dir) return std::move(dir).error();
    auto token = load_or_create_install_token_in(*dir);
    if (token) logging::info(kTarget, "install token loaded");
    return token;
}

}  // namespace

Status run_service() {
    platform::set_ftz_daz();
    // Before any thread exists, so every later thread inherits the mask.
    platform::block_stop_signals();

    auto dir = config_dir();
    if (!dir) return std::move(dir).error();
    auto lock = take_instance_lock(*dir);
    if (!lock) return std::move(lock).error();
    if (!lock->has_value()) return {};

    LogHandle log = logging::init_logging();
    logging::info(kTarget, "starting",
                  {logging::text("name", "corvella-sonobridge"), logging::text("version", build::kVersion),
                   logging::num("pid", platform::current_pid())});

    auto token = load_or_create_install_token();
    if (!token) return std::move(token).error();

    platform::wait_for_stop_signal();

    (*lock)->close();
    logging::info(kTarget, "exited cleanly");
    logging::flush();
    return {};
}

}  // namespace cvsb
