#include "log/logging.hpp"

#include <memory>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "build_config.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/stop_signal.hpp"
#include "platform/thread_name.hpp"
#include "util/ascii.hpp"
#include "util/float_text.hpp"
#include "util/text_escape.hpp"
#include "util/utf8.hpp"

namespace cvsb::logging {
namespace {

constexpr const char* kLoggingTarget = "corvella_sonobridge";

// No value can start a line, drive a terminal or turn the text around it.
void append_with_escapes(std::string& out, std::string_view v, bool quote_chars) {
    util::append_escaped(out, v, util::EscapeRules{.quotes = quote_chars});
}

// Level words; "off" gives nullopt in `out`.
bool parse_level_word(std::string_view w, std::optional<Level>& out) {
    const std::string lower = util::ascii_lower(w);
    static const std::pair<const char*, Level> words[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error},
    };
    for (const auto& [word, level] : words) {
        if (lower == word) {
            out = level;
            return true;
        }
    }
    if (lower == "off") {
        out.reset();
        return true;
    }
    return false;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<Directive> parse_directive(std::string_view piece) {
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
        std::optional<Level> lvl;
        if (parse_level_word(piece, lvl)) return Directive{"", lvl};
        // A bare target enables everything under it.
        if (valid_target(piece)) return Directive{std::string(piece), Level::Trace};
        return std::nullopt;
    }
    auto target = trim(piece.substr(0, eq));
    auto word = trim(piece.substr(eq + 1));
    std::optional<Level> lvl;
    if (!parse_level_word(word, lvl) || !valid_target(target)) return std::nullopt;
    return Directive{std::string(target), lvl};
}

const char* level_text(Level l) {
    static const char* names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
    return names[static_cast<int>(l)];
}
const char* level_colour(Level l) {
    static const char* codes[] = {"35", "34", "32", "33", "31"};
    return codes[static_cast<int>(l)];
}

// The process-wide logger: built once by init_logging and never destroyed, so
// threads still logging while the process exits find it intact.
struct Logger {
    Filter filter;
    bool colour = false;
    std::atomic<std::size_t> width{0};
    std::shared_ptr<RollingLogFile> file;  // null: console only
};
std::atomic<Logger*> g_logger{nullptr};
std::once_flag g_once;

// Until init_logging runs (unit tests, never the program: every mode sets logging up
// before anything logs), records go to standard output with the default filter.
Logger* active_logger() {
    if (Logger* lg = g_logger.load(std::memory_order_acquire)) return lg;
    static Logger* fallback = [] {
        auto* lg = new Logger();
        lg->filter = parse_filter(std::nullopt);
        return lg;
    }();
    return fallback;
}

void write_console(const std::string& line) { platform::write_stdout_whole(line); }

// Held while a record goes to the console and then the file (inside it the
// console's and the rolling log file's own locks).
std::mutex g_sink_order;

// The test capture: checked through the flag so that records cost no lock
// while nobody captures.
std::atomic<bool> g_capturing{false};
std::mutex g_capture_mutex;
std::condition_variable g_capture_grew;
std::string g_captured;  // guarded by g_capture_mutex

bool capture_line(const std::string& line) {
    if (!g_capturing.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(g_capture_mutex);
    if (!g_capturing.load(std::memory_order_relaxed)) return false;
    g_captured += line;
    g_capture_grew.notify_all();
    return true;
}

}  // namespace

std::string quote_text(std::string_view v) {
    std::string out = "\"";
    append_with_escapes(out, v, true);
    return out + "\"";
}

std::string structural_some(std::string_view inner) { return fmt::format("Some({})", inner); }

std::string structural_list(const std::vector<std::string>& rendered) {
    return fmt::format("[{}]", fmt::join(rendered, ", "));
}

std::string structural_text_list(const std::vector<std::string>& texts) {
    std::vector<std::string> q;
    q.reserve(texts.size());
    for (const auto& t : texts) q.push_back(quote_text(t));
    return structural_list(q);
}

bool Filter::passes(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        if (target.substr(0, d.target.size()) != d.target) continue;
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    if (best == nullptr || !best->level) return false;
    return level >= *best->level;
}

Filter parse_filter(std::optional<std::string_view> value) {
    auto default_filter = [] { return parse_filter(std::string_view(kDefaultFilter)); };
    if (!value || !util::utf8::is_valid(*value)) return default_filter();
    Filter f;
    std::string_view rest = *value;
    while (true) {
        auto comma = rest.find(',');
        auto piece = trim(rest.substr(0, comma));
        if (!piece.empty()) {
            auto d = parse_directive(piece);
            if (!d) return default_filter();
            f.directives.push_back(std::move(*d));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return f;
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto us = floor<microseconds>(when);
    const auto day = floor<days>(us);
    const year_month_day date{day};
    const hh_mm_ss time{us - day};
    const int year = static_cast<int>(date.year());
    std::string y = year > 9999 ? fmt::format("+{}", year) : fmt::format("{:04}", year);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", y, static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                       time.seconds().count(), time.subseconds().count());
}

std::string format_float(double v) { return util::float_text(v); }

std::string format_line(const LineFormat& lf, std::chrono::system_clock::time_point when, Level level,
                        std::string_view thread_name, std::string_view message,
                        std::initializer_list<Field> fields) {
    std::string line;
    line.reserve(128);
    auto ts = format_timestamp(when);
    if (lf.colour) {
        line += "\x1b[2m" + ts + "\x1b[0m ";
        line += fmt::format("\x1b[{}m{}\x1b[0m ", level_colour(level), level_text(level));
    } else {
        line += ts + ' ';
        line += level_text(level);
        line += ' ';
    }

    std::size_t width = thread_name.size();
    if (lf.width != nullptr) {
        std::size_t cur = lf.width->load(std::memory_order_relaxed);
        while (cur < width && !lf.width->compare_exchange_weak(cur, width, std::memory_order_relaxed)) {
        }
        width = std::max(cur, width);
    }
    if (thread_name.size() < width) line.append(width - thread_name.size(), ' ');
    line += thread_name;
    line += ' ';

    append_with_escapes(line, message, false);
    for (const auto& f : fields) {
        line += ' ';
        if (lf.colour) {
            line += "\x1b[3m";
            line += f.name;
            line += "\x1b[0m\x1b[2m=\x1b[0m";
        } else {
            line += f.name;
            line += '=';
        }
        switch (f.kind) {
            case Field::Kind::Int: line += fmt::format("{}", f.i); break;
            case Field::Kind::UInt: line += fmt::format("{}", f.u); break;
            case Field::Kind::Float: line += format_float(f.f); break;
            case Field::Kind::Bool: line += f.b ? "true" : "false"; break;
            case Field::Kind::Text: line += quote_text(f.s); break;
            case Field::Kind::Display:
            case Field::Kind::Structural: append_with_escapes(line, f.s, false); break;
        }
    }
    line += '\n';
    return line;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    Logger* lg = active_logger();
    if (!lg->filter.passes(level, target)) return;
    auto now = std::chrono::system_clock::now();
    std::string name = platform::current_thread_name();
    if (name.empty()) name = fmt::format("ThreadId({:02})", platform::current_thread_number());
    LineFormat plain{false, &lg->width};
    std::string line = format_line(plain, now, level, name, message, fields);
    const bool captured = capture_line(line);  // collected for a test instead of the console
    const std::string coloured =
        !captured && lg->colour ? format_line(LineFormat{true, &lg->width}, now, level, name, message, fields) : "";
    // Both sinks get the records of every thread in the same order.
    std::lock_guard order(g_sink_order);
    if (!captured) write_console(lg->colour ? coloured : line);
    if (lg->file) write_log_record(*lg->file, line);
}

void flush() { std::fflush(stdout); }

void start_capture() {
    std::lock_guard lock(g_capture_mutex);
    g_captured.clear();
    g_capturing.store(true, std::memory_order_release);
}

std::string end_capture() {
    std::lock_guard lock(g_capture_mutex);
    g_capturing.store(false, std::memory_order_release);
    return std::exchange(g_captured, {});
}

bool wait_for_capture(const std::function<bool(const std::string& lines)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_capture_mutex);
    return g_capture_grew.wait_for(lock, timeout, [&] { return done(g_captured); });
}

LogHandle init_logging(const Result<std::filesystem::path>& config_dir) {
    bool first = false;
    std::call_once(g_once, [&] { first = true; });
    if (!first) {
        std::fputs("failed to set global default subscriber\n", stderr);
        std::abort();
    }

    // Console lines to a closed pipe are dropped, never fatal.
    platform::ignore_broken_pipe();
    auto* lg = new Logger();
    const char* raw = std::getenv("CVSB_LOG");
    lg->filter = parse_filter(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    // Colour only where a terminal shows it: never into a file or a pipe.
    const char* no_colour = std::getenv("NO_COLOR");
    lg->colour = !(no_colour != nullptr && *no_colour != '\0' && util::utf8::is_valid(no_colour)) &&
                 platform::stdout_shows_colour();

    if (!config_dir) {
        g_logger.store(lg, std::memory_order_release);
        return LogHandle{config_dir.error().message(), nullptr};
    }
    auto logs = *config_dir / "logs";
    lg->file = create_rolling_log_file(logs, "helper", kLogMaxBytes, kLogMaxFiles);
    g_logger.store(lg, std::memory_order_release);

    auto status = snapshot_log_state(*lg->file);
    auto pid = static_cast<std::int64_t>(platform::current_pid());
    if (status.active) {
        info(kLoggingTarget, "file logging active",
             {display("log_file", build_log_file_path(logs, "helper", 0).string()), num("pid", pid),
              text("version", build::kVersion)});
    } else {
        warn(kLoggingTarget,
             "rolling log file is NOT open — records are buffered; the GUI, /version and the run capture "
             "report this",
             {display("error", status.last_error.value_or("")), num("pid", pid)});
    }
    return LogHandle{std::nullopt, lg->file};
}

}  // namespace cvsb::logging
