#include "log/logfile.hpp"

#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/append_file.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace cvsb::logging {
namespace fs = std::filesystem;
using std::chrono::steady_clock;

// The outage the next recovery banner reports.
struct LogOutage {
    bool open_failure = false;  // else a write failure
    std::string error;
    bool first_open = false;    // an open failure's reopen was the process's first open
};

struct RollingLogFile {
    fs::path dir;
    std::string stem;
    std::uint64_t max_bytes = kLogMaxBytes;
    std::uint64_t max_files = kLogMaxFiles;
    LogFileClock clock;
    LogFileIo io;

    mutable std::mutex mu;
    platform::AppendFile file;
    std::uint64_t size = 0;
    std::deque<std::string> queue;
    std::optional<std::string> last_error;  // the latest failed open of a closed file
    std::optional<steady_clock::time_point> retry_at;
    std::uint64_t buffered_bytes = 0;
    std::uint64_t dropped_total = 0;
    std::uint64_t dropped_at_banner = 0;
    bool ever_opened = false;
    std::optional<std::string> write_error;  // the open file's latest failed write, until one succeeds
    // From the moment a reopen ends an open outage or a write fails, until a
    // banner about it stands in the file; records wait in the queue meanwhile.
    std::optional<LogOutage> outage;
    std::uint64_t recovered = 0;  // records written from the queue since the outage began
    bool torn = false;     // a failed write left bytes of a line that could not be cut off
    bool damaged = false;  // an internal fault while holding the lock; never clears
};

namespace {

constexpr auto kRetryEvery = std::chrono::seconds(1);
constexpr std::size_t kBannerErrorMax = 160;

struct Opened {
    platform::AppendFile file;
    std::uint64_t length = 0;
};

// Why the log folder may not be written into: a symbolic link in its place
// would carry the log (and its rotations) wherever it points.
std::optional<std::string> folder_refusal(const fs::path& dir) {
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() != fs::file_type::symlink) return std::nullopt;
    return dir.string() + " is a symbolic link; links are not followed";
}

Result<Opened> open_log_file(const RollingLogFile& st) {
    auto path = build_log_file_path(st.dir, st.stem, 0);
    if (auto refused = folder_refusal(st.dir))
        return Error(fmt::format("open log file {}: {}", path.string(), *refused));
    auto f = platform::open_append(path);
    if (!f) return Error(fmt::format("open log file {}: {}", path.string(), f.error().message()));
    Opened o{std::move(*f), 0};
    o.length = o.file.length();
    return o;
}

std::uint64_t sub_floor0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void begin_outage(RollingLogFile& st, LogOutage outage) {
    if (st.outage) return;  // the first cause is the one the banner reports
    st.outage = std::move(outage);
    st.recovered = 0;
}

// Appends bytes to the open file, whole or not at all. A failure is kept for
// the status and begins an outage. Bytes of a failed write that could not be cut
// off (another process appended behind them) are finished as a line of their
// own before the next write.
bool append(RollingLogFile& st, std::string_view bytes) {
    std::size_t left = 0;
    Status written;
    if (st.torn) {
        written = st.io.append(st.file, "\n", &left);
        if (written.ok()) {
            ++st.size;
            st.torn = false;
        }
    }
    if (written.ok()) written = st.io.append(st.file, bytes, &left);
    if (written.ok()) {
        st.size += bytes.size();
        st.write_error.reset();
        return true;
    }
    st.size += left;
    if (left > 0) st.torn = true;
    st.write_error = fmt::format("write log file {}: {}", build_log_file_path(st.dir, st.stem, 0).string(),
                                 written.error().message());
    begin_outage(st, LogOutage{false, *st.write_error, false});
    return false;
}

// Holds a record in memory, dropping (and counting) the oldest beyond 64 KiB.
void enqueue(RollingLogFile& st, std::string_view line) {
    st.buffered_bytes += line.size();
    st.queue.emplace_back(line);
    while (st.buffered_bytes > kLogMaxBufferedBytes && !st.queue.empty()) {
        st.buffered_bytes = sub_floor0(st.buffered_bytes, st.queue.front().size());
        st.queue.pop_front();
        ++st.dropped_total;
    }
}

void close_file(RollingLogFile& st) {
    st.file.close();
    st.torn = false;
}

void rotate(RollingLogFile& st) {
    // The copy being retired keeps whole lines when the disk allows it.
    if (st.torn) (void)append(st, "");
    close_file(st);
    // Nothing is renamed through a link; the reopen that follows reports it.
    if (folder_refusal(st.dir)) return;
    std::error_code ec;
    if (st.max_files >= 1) fs::remove(build_log_file_path(st.dir, st.stem, st.max_files - 1), ec);
    if (st.max_files >= 2) {
        for (std::uint64_t n = st.max_files - 1; n-- > 0;) {
            auto from = build_log_file_path(st.dir, st.stem, n);
            if (!platform::file_length(from)) continue;
            fs::rename(from, build_log_file_path(st.dir, st.stem, n + 1), ec);
        }
    }
    if (auto o = open_log_file(st)) {
        st.file = std::move(o->file);
        st.size = o->length;
    }
}

std::string banner_text(const RollingLogFile& st, const LogOutage& outage) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(st.clock.wall().time_since_epoch()).count();
    if (secs < 0) secs = 0;
    const auto counts =
        fmt::format("{} record(s) above recovered from memory, {} still buffered, {} dropped this outage, {} since "
                    "start ----\n",
                    st.recovered, st.queue.size(), sub_floor0(st.dropped_total, st.dropped_at_banner),
                    st.dropped_total);
    const auto error = util::utf8::cut(outage.error, kBannerErrorMax);
    if (outage.open_failure) {
        return fmt::format(
            "---- corvella-sonobridge: log reopened (epoch_s={}, pid={}, first_open_of_process={}) after open "
            "failure: {} | {}",
            secs, platform::current_pid(), outage.first_open ? "true" : "false", error, counts);
    }
    return fmt::format("---- corvella-sonobridge: log resumed (epoch_s={}, pid={}) after write failure: {} | {}", secs,
                       platform::current_pid(), error, counts);
}

void write_locked(RollingLogFile& st, std::string_view line) {
    const std::uint64_t len = line.size();
    auto current = build_log_file_path(st.dir, st.stem, 0);

    // Follow the current path: deleted, moved away or truncated from outside.
    if (st.file.is_open()) {
        auto on_disk = platform::file_length(current);
        if (!on_disk || *on_disk < st.size) {
            close_file(st);
        } else {
            st.size = *on_disk;
        }
    }

    const std::uint64_t next = st.queue.empty() ? len : st.queue.front().size();
    if (st.file.is_open() && st.size > 0 && st.size + next > st.max_bytes) rotate(st);

    if (!st.file.is_open() && (!st.retry_at || st.clock.now() >= *st.retry_at)) {
        auto o = open_log_file(st);
        if (!o) {
            st.last_error = o.error().message();
            st.retry_at = st.clock.now() + kRetryEvery;
        } else {
            const bool first_open = !st.ever_opened;
            st.file = std::move(o->file);
            st.size = o->length;
            st.ever_opened = true;
            st.retry_at.reset();
            if (st.last_error) begin_outage(st, LogOutage{true, std::move(*st.last_error), first_open});
            st.last_error.reset();
        }
    }

    // Held records first, oldest first; a write that fails leaves its record
    // at the front and ends the flush.
    bool failed = false;
    while (!st.queue.empty() && st.file.is_open()) {
        const auto& rec = st.queue.front();
        if (st.size > 0 && st.size + rec.size() > st.max_bytes) break;
        if (!append(st, rec)) {
            failed = true;
            break;
        }
        st.buffered_bytes = sub_floor0(st.buffered_bytes, rec.size());
        st.queue.pop_front();
        ++st.recovered;
    }

    // The banner stands right below what came back from memory, once the file
    // takes writes again.
    if (st.outage && st.file.is_open() && !failed && append(st, banner_text(st, *st.outage))) {
        st.outage.reset();
        st.dropped_at_banner = st.dropped_total;
    }

    // A line never goes ahead of held records or of a banner still owed.
    if (!st.queue.empty() || !st.file.is_open() || st.outage || !append(st, line)) enqueue(st, line);
}

}  // namespace

LogFileClock system_log_file_clock() {
    return LogFileClock{
        [] { return steady_clock::now(); },
        [] { return std::chrono::system_clock::now(); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    };
}

LogFileIo system_log_file_io() {
    return LogFileIo{[](platform::AppendFile& file, std::string_view bytes, std::size_t* left) {
        return file.append_whole(bytes, left);
    }};
}

fs::path build_log_file_path(const fs::path& dir, std::string_view stem, std::uint64_t index) {
    if (index == 0) return dir / fmt::format("{}.log", stem);
    return dir / fmt::format("{}.{}.log", stem, index);
}

std::shared_ptr<RollingLogFile> create_rolling_log_file(const fs::path& dir, std::string stem,
                                                        std::uint64_t max_bytes, std::uint64_t max_files,
                                                        LogFileClock clock, LogFileIo io) {
    auto st = std::make_shared<RollingLogFile>();
    st->dir = dir;
    st->stem = std::move(stem);
    st->max_bytes = max_bytes;
    st->max_files = max_files;
    st->clock = std::move(clock);
    st->io = std::move(io);

    std::lock_guard lock(st->mu);
    // Private like the per-user folder, which this may be first to create; a failure
    // shows as the open error below.
    (void)platform::create_dir_all(dir, 0700);
    static constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds(50),
                                                           std::chrono::milliseconds(200)};
    bool opened = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto o = open_log_file(*st);
        if (o) {
            st->file = std::move(o->file);
            st->size = o->length;
            st->ever_opened = true;
            st->last_error.reset();
            opened = true;
            break;
        }
        st->last_error = o.error().message();
        if (attempt < 2) st->clock.sleep(kPauses[attempt]);
    }
    if (!opened) st->retry_at = st->clock.now() + kRetryEvery;
    return st;
}

void write_log_record(RollingLogFile& file, std::string_view line) {
    if (line.empty()) return;
    std::lock_guard lock(file.mu);
    if (file.damaged) return;
    try {
        write_locked(file, line);
    } catch (...) {
        file.damaged = true;
    }
}

LogStatus snapshot_log_state(const RollingLogFile& file) {
    std::lock_guard lock(file.mu);
    LogStatus s;
    s.reported = true;
    if (file.damaged) {
        s.last_error = "log state mutex poisoned by a panicking writer";
        return s;
    }
    if (file.file.is_open()) s.file_path = build_log_file_path(file.dir, file.stem, 0).string();
    s.last_error = file.last_error;
    s.dropped_records = file.dropped_total;
    s.buffered_records = file.queue.size();
    s.active = file.file.is_open();
    s.ever_opened = file.ever_opened;
    s.write_error = file.write_error;
    return s;
}

LogStatus log_status(const LogHandle& handle) {
    if (handle.rolling_file) return snapshot_log_state(*handle.rolling_file);
    LogStatus s;
    s.reported = handle.unavailable_reason.has_value();
    s.last_error = handle.unavailable_reason;
    return s;
}

}  // namespace cvsb::logging
