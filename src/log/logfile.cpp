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

namespace cvsb {
namespace fs = std::filesystem;
using std::chrono::steady_clock;

struct RollingLogFile {
    fs::path dir;
    std::string stem;
    std::uint64_t max_bytes = kLogMaxBytes;
    std::uint64_t max_files = kLogMaxFiles;
    LogFileClock clock;

    mutable std::mutex mu;
    platform::AppendFile file;
    std::uint64_t size = 0;
    std::deque<std::string> queue;
    std::optional<std::string> last_error;
    std::optional<steady_clock::time_point> retry_at;
    std::uint64_t buffered_bytes = 0;
    std::uint64_t dropped_total = 0;
    std::uint64_t dropped_at_banner = 0;
    bool ever_opened = false;
    std::optional<std::string> write_error;  // the open file's latest failed write, until one succeeds
    bool torn = false;     // a failed write left the open file's last line unfinished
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

// Keeps why the open file did not take a write, for the status, until a write
// goes through.
bool note_write(RollingLogFile& st, const Status& written) {
    if (written.ok()) {
        st.write_error.reset();
        return true;
    }
    st.write_error = fmt::format("write log file {}: {}", build_log_file_path(st.dir, st.stem, 0).string(),
                                 written.error().message());
    return false;
}

// Appends whole bytes to the open file, first finishing a line that an earlier
// failed write (a full disk) left torn. Bytes that reached the file count in
// `size` even when the write fails part way.
bool write_to_file(RollingLogFile& st, std::string_view bytes) {
    std::size_t n = 0;
    if (st.torn) {
        if (!note_write(st, st.file.write_all("\n", &n))) return false;
        ++st.size;
        st.torn = false;
    }
    const bool ok = note_write(st, st.file.write_all(bytes, &n));
    st.size += n;
    if (!ok && n > 0) st.torn = true;
    return ok;
}

void close_file(RollingLogFile& st) {
    st.file.close();
    st.torn = false;
}

void rotate(RollingLogFile& st) {
    // The copy being retired keeps whole lines when the disk allows it.
    if (st.torn) (void)st.file.write_all("\n");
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

    bool first_open = false;
    std::optional<std::string> outage_error;
    if (!st.file.is_open() && (!st.retry_at || st.clock.now() >= *st.retry_at)) {
        auto o = open_log_file(st);
        if (!o) {
            st.last_error = o.error().message();
            st.retry_at = st.clock.now() + kRetryEvery;
        } else {
            first_open = !st.ever_opened;
            st.file = std::move(o->file);
            st.size = o->length;
            st.ever_opened = true;
            st.retry_at.reset();
            outage_error = std::move(st.last_error);
            st.last_error.reset();
        }
    }

    std::uint64_t flushed = 0;
    while (!st.queue.empty() && st.file.is_open()) {
        const auto& rec = st.queue.front();
        if (st.size > 0 && st.size + rec.size() > st.max_bytes) break;
        std::string taken = std::move(st.queue.front());
        st.queue.pop_front();
        if (!write_to_file(st, taken)) {
            st.queue.push_front(std::move(taken));
            break;
        }
        st.buffered_bytes = sub_floor0(st.buffered_bytes, taken.size());
        ++flushed;
    }

    if (outage_error && st.file.is_open()) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(st.clock.wall().time_since_epoch()).count();
        std::string banner = fmt::format(
            "---- corvella-sonobridge: log reopened (epoch_s={}, pid={}, first_open_of_process={}) after open "
            "failure: {} | {} record(s) above recovered from memory, {} still buffered, {} dropped this outage, "
            "{} since start ----\n",
            secs < 0 ? 0 : secs, platform::current_pid(), first_open ? "true" : "false",
            utf8::cut(*outage_error, kBannerErrorMax), flushed, st.queue.size(),
            sub_floor0(st.dropped_total, st.dropped_at_banner), st.dropped_total);
        (void)write_to_file(st, banner);
        st.dropped_at_banner = st.dropped_total;
    }

    if (!st.queue.empty() || !st.file.is_open()) {
        st.buffered_bytes += len;
        st.queue.emplace_back(line);
        while (st.buffered_bytes > kLogMaxBufferedBytes && !st.queue.empty()) {
            st.buffered_bytes = sub_floor0(st.buffered_bytes, st.queue.front().size());
            st.queue.pop_front();
            ++st.dropped_total;
        }
    } else if (!write_to_file(st, line)) {
        ++st.dropped_total;  // a full disk: the status shows what was lost
    }
}

}  // namespace

LogFileClock system_log_file_clock() {
    return LogFileClock{
        [] { return steady_clock::now(); },
        [] { return std::chrono::system_clock::now(); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    };
}

fs::path build_log_file_path(const fs::path& dir, std::string_view stem, std::uint64_t index) {
    if (index == 0) return dir / fmt::format("{}.log", stem);
    return dir / fmt::format("{}.{}.log", stem, index);
}

std::shared_ptr<RollingLogFile> create_rolling_log_file(const fs::path& dir, std::string stem,
                                                        std::uint64_t max_bytes, std::uint64_t max_files,
                                                        LogFileClock clock) {
    auto st = std::make_shared<RollingLogFile>();
    st->dir = dir;
    st->stem = std::move(stem);
    st->max_bytes = max_bytes;
    st->max_files = max_files;
    st->clock = std::move(clock);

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

}  // namespace cvsb
