// The rolling log file: "logs/helper.log" plus older copies "helper.1.log" (newest)
// to "helper.4.log", rotated before a line would take the current file past 1 MiB.
// While the file cannot be opened, or the open file does not take a write (a full
// disk), up to 64 KiB of lines wait in memory (older ones beyond that are dropped
// and counted); they are written, followed by a recovery banner, once the file
// opens again (tried at most once a second, only when a line arrives) or takes a
// write again (tried with every line). A line goes into the file whole or not at
// all. A symbolic link in place of the file or of the logs folder is never
// followed: the file counts as one that cannot be opened, and the open error names
// the link. LogHandle is what init_logging returns; readers learn the file's state
// through snapshot_log_state / log_status.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/append_file.hpp"
#include "util/error.hpp"

namespace cvsb::logging {

struct RollingLogFile;  // state under its own mutex; defined in logfile.cpp

inline constexpr std::uint64_t kLogMaxBytes = 1048576;
inline constexpr std::uint64_t kLogMaxFiles = 5;
inline constexpr std::uint64_t kLogMaxBufferedBytes = 65536;

struct LogStatus {
    std::optional<std::string> file_path;  // only while the file is open
    std::optional<std::string> last_error;
    std::uint64_t dropped_records = 0;
    std::uint64_t buffered_records = 0;
    bool active = false;
    bool reported = false;
    bool ever_opened = false;
    // The open file did not take the latest write (a full disk): why, until a
    // write goes through again.
    std::optional<std::string> write_error;
    bool operator==(const LogStatus&) const = default;

    // Why the log does not take records now: the open error, else the write error.
    const std::optional<std::string>& error() const { return last_error ? last_error : write_error; }
};

// Exactly one field is set by init_logging; an empty handle is a placeholder.
struct LogHandle {
    std::optional<std::string> unavailable_reason;
    std::shared_ptr<RollingLogFile> rolling_file;
};

// Time and sleeping, injectable so tests run in virtual time.
struct LogFileClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::chrono::system_clock::time_point()> wall;
    std::function<void(std::chrono::milliseconds)> sleep;
};
LogFileClock system_log_file_clock();

// How a line reaches the open file: AppendFile::append_whole, or a stand-in (a
// disk that fills and empties) in tests.
struct LogFileIo {
    std::function<Status(platform::AppendFile& file, std::string_view bytes, std::size_t* left)> append;
};
LogFileIo system_log_file_io();

// Creates `dir`, tries to open the current file three times (sleeping 50 ms, then
// 200 ms between tries). Never fails: problems land in the state's last error.
std::shared_ptr<RollingLogFile> create_rolling_log_file(const std::filesystem::path& dir, std::string stem,
                                                        std::uint64_t max_bytes = kLogMaxBytes,
                                                        std::uint64_t max_files = kLogMaxFiles,
                                                        LogFileClock clock = system_log_file_clock(),
                                                        LogFileIo io = system_log_file_io());

// Index 0: "{stem}.log"; n >= 1: "{stem}.{n}.log"; all in `dir`.
std::filesystem::path build_log_file_path(const std::filesystem::path& dir, std::string_view stem,
                                          std::uint64_t index);

// Appends one whole formatted line (line feed included); never reports failure.
void write_log_record(RollingLogFile& file, std::string_view line);

LogStatus snapshot_log_state(const RollingLogFile& file);

// The status a reader shows for a handle: the file's snapshot, or for a handle
// without a file, `reported` exactly when it carries a reason (held in last_error).
LogStatus log_status(const LogHandle& handle);

}  // namespace cvsb::logging
