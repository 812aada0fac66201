/*
 * Copies the log file's status under its mutex, marking the copy as reported before handing it
 * back.
 */
#include "logfile.hpp"

#include <mutex>

namespace cvsb {

struct RollingLogFile {
    std::mutex mu;
    LogStatus status;
};

LogStatus snapshot_log_state(const RollingLogFile& file) {
    auto& f = const_cast<RollingLogFile&>(file);
    std::lock_guard lock(f.mu);
    LogStatus s = f.status;
    s.reported = true;
    return s;
}

}  // namespace cvsb
