// Structured logging: records with a level, a target (module path), a message and
// named fields, filtered once and written as one line to standard output and to
// the rolling log file. Call sites:
//   logging::info("corvella_sonobridge", "starting",
//                 {logging::text("name", name), logging::num("pid", pid)});
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <type_traits>

#include "log/logfile.hpp"
#include "util/error.hpp"

namespace cvsb::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// How a field's value is printed: numbers and booleans plainly, text quoted with
// escapes, display values as they are (control characters escaped), structural
// values as pre-rendered text (see the structural_* helpers).
struct Field {
    enum class Kind : std::uint8_t { Int, UInt, Float, Bool, Text, Display, Structural };
    std::string_view name;
    Kind kind = Kind::Int;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0.0;
    bool b = false;
    std::string_view s;
};

template <class T>
    requires std::is_arithmetic_v<T>
Field num(std::string_view name, T v) {
    Field fld;
    fld.name = name;
    fld.kind = Field::Kind::Int;
    if constexpr (std::is_same_v<T, bool>) {
        fld.kind = Field::Kind::Bool;
        fld.b = v;
    } else if constexpr (std::is_floating_point_v<T>) {
        fld.kind = Field::Kind::Float;
        fld.f = static_cast<double>(v);
    } else if constexpr (std::is_signed_v<T>) {
        fld.i = static_cast<std::int64_t>(v);
    } else {
        fld.kind = Field::Kind::UInt;
        fld.u = static_cast<std::uint64_t>(v);
    }
    return fld;
}
inline Field flag(std::string_view name, bool v) { return num(name, v); }
inline Field string_field(std::string_view name, Field::Kind kind, std::string_view v) {
    Field fld;
    fld.name = name;
    fld.kind = kind;
    fld.s = v;
    return fld;
}
inline Field text(std::string_view name, std::string_view v) { return string_field(name, Field::Kind::Text, v); }
inline Field display(std::string_view name, std::string_view v) { return string_field(name, Field::Kind::Display, v); }
inline Field structural(std::string_view name, std::string_view rendered) {
    return string_field(name, Field::Kind::Structural, rendered);
}

// Structural renderings: a text inside a list or option is quoted with escapes.
// quote_text is also how Text fields print: "a\"b\\c\n".
std::string quote_text(std::string_view v);
// "Some(<inner>)" / "None"; inner is already rendered.
std::string structural_some(std::string_view inner);
inline std::string structural_none() { return "None"; }
// "[a, b]" from already rendered items.
std::string structural_list(const std::vector<std::string>& rendered);
// "[\"a\", \"b\"]" from texts (each quoted with escapes).
std::string structural_text_list(const std::vector<std::string>& texts);

// Filters, formats and writes one record to both sinks.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Error, target, message, fields);
}

// Installs the filter (from CVSB_LOG) and both sinks once per process, creating the
// rolling log file in "logs" of the per-user folder it is handed; without a folder
// (the error says why) only standard output is written. Never fails for file problems;
// a second call stops the program. Before it runs (unit tests), records go to standard
// output with the default filter and no colour.
LogHandle init_logging(const Result<std::filesystem::path>& config_dir);

// Flushes what the sinks may still hold (standard output). Safe from any thread, also
// before _exit; the logger itself is never torn down.
void flush();

// Records of libraries that log only a level, a target and a message go through here,
// under their own target, behind the same filter.
inline void bridge(Level level, std::string_view target, std::string_view message) {
    emit(level, target, message, {});
}

// ---- Capturing records (tests) ----

// From now on every record's plain line is collected in memory instead of going
// to standard output (the log file, when there is one, still gets it).
void start_capture();
// Stops collecting and returns the lines collected since start_capture.
std::string end_capture();
// Waits until the lines collected so far satisfy `done` (tried at once and after
// each new line; it must not log) or `timeout` passes; returns whether they
// did. Collecting goes on.
bool wait_for_capture(const std::function<bool(const std::string& lines)>& done,
                      std::chrono::milliseconds timeout);

// ---- Pieces of the set-up, exposed for tests ----

// One directive: records whose target starts with `target` (empty = every target)
// pass from `level` up; nullopt level means "off".
struct Directive {
    std::string target;
    std::optional<Level> level;
};
struct Filter {
    std::vector<Directive> directives;  // empty: nothing passes
    bool passes(Level level, std::string_view target) const;
};
inline constexpr const char* kDefaultFilter = "info,corvella_sonobridge=debug";
// Builds the filter from the variable's value: nullopt (unset), invalid text or any bad
// piece gives the default; the empty text gives a filter that passes nothing.
Filter parse_filter(std::optional<std::string_view> value);

// Formats one record as a whole line (line feed included). `width` is the thread-name
// column width; it only grows.
struct LineFormat {
    bool colour = false;
    std::atomic<std::size_t>* width = nullptr;
};
std::string format_line(const LineFormat& format, std::chrono::system_clock::time_point when, Level level,
                        std::string_view thread_name, std::string_view message,
                        std::initializer_list<Field> fields);
// 2026-12-13T18:46:05.123456Z
std::string format_timestamp(std::chrono::system_clock::time_point when);
// Shortest round-trip text, always with a fraction or an exponent: 1.0, 0.5, 1e-5, 2.5e16.
std::string format_float(double v);

}  // namespace cvsb::logging
