// The rolling log file ("logs/helper.log" plus four older copies) and the
// handle through which the window and /version learn whether it works.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace cvsb {

struct RollingLogFile;  // state under its own mutex; defined in logfile.cpp

struct LogStatus {
    std::optional<std::string> file_path;  // only while the file is open
    std::optional<std::string> last_error;
    std::uint64_t dropped_records = 0;
    std::uint64_t buffered_records = 0;
    bool active = false;
    bool reported = false;
    bool ever_opened = false;
};

struct LogHandle {
    std::optional<std::string> unavailable_reason;
    std::shared_ptr<RollingLogFile> rolling_file;
};

LogStatus snapshot_log_state(const RollingLogFile& file);

}  // namespace cvsb
