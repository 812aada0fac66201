// Provisional: console-only logging with the default filter. The full filter,
// colours and the file sink replace this.
#include "logging.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "platform/thread_name.hpp"

namespace cvsb::logging {

// Wraps the text in double quotes and puts a backslash before each quote and backslash inside it,
// so a"b comes out as "a\"b".
std::string quote_text(std::string_view v) {
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string structural_some(std::string_view inner) { return fmt::format("Some({})", inner); }

bool enabled(Level level, std::string_view target) {
    // Targets that begin with the program's own 19-character prefix pass from Debug up, and all
    // others only from Info up, so Trace never passes.
    bool own = target.substr(0, 19) == "corvella_sonobridge";
    return level >= (own ? Level::Debug : Level::Info);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    // Indexed by the Level value, so this order must match the enum; the names are padded to five
    // characters so messages line up.
    static const char* names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
    std::string line = fmt::format("{} {} {}", names[static_cast<int>(level)],
                                   platform::current_thread_name(), message);
    for (const auto& f : fields) {
        line += fmt::format(" {}=", f.name);
        switch (f.kind) {
            case Field::Kind::Int: line += fmt::format("{}", f.i); break;
            case Field::Kind::UInt: line += fmt::format("{}", f.u); break;
            case Field::Kind::Float: line += fmt::format("{}", f.f); break;
            case Field::Kind::Bool: line += f.b ? "true" : "false"; break;
            case Field::Kind::Text: line += quote_text(f.s); break;
            // Display and Structural values are appended as they are, without quotes.
            default: line += f.s; break;
        }
    }
    line += '\n';
    // One function-local mutex serialises the write and the flush, so lines from different threads
    // are never interleaved on standard output.
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

LogHandle init_logging() { return LogHandle{}; }

}  // namespace cvsb::logging
