// Structured logging: records with a level, a target (module path), a message and
// named fields, filtered once and written as one line to standard output and to
// the rolling log file. Call sites:
//   logging::info("corvella_sonobridge", "starting",
//                 {logging::text("name", name), logging::num("pid", pid)});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "logfile.hpp"

namespace cvsb::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// How a field's value is printed: numbers and booleans plainly, text quoted with
// escapes, display values as they are (control characters escaped), structural
// values as pre-rendered text (see the structural_* helpers).
struct Field {
    enum class Kind : std::uint8_t { Int, UInt, Float, Bool, Text, Display, Structural };
    std::string_view name;
    Kind kind;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0.0;
    bool b = false;
    std::string_view s;
};

template <class T>
    requires std::is_arithmetic_v<T>
Field num(std::string_view name, T v) {
    Field fld{name, Field::Kind::Int};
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
inline Field text(std::string_view name, std::string_view v) {
    Field fld{name, Field::Kind::Text};
    fld.s = v;
    return fld;
}
inline Field display(std::string_view name, std::string_view v) {
    Field fld{name, Field::Kind::Display};
    fld.s = v;
    return fld;
}
inline Field structural(std::string_view name, std::string_view rendered) {
    Field fld{name, Field::Kind::Structural};
    fld.s = rendered;
    return fld;
}

// Structural renderings: a text inside a list or option is quoted with escapes.
std::string quote_text(std::string_view v);
// "Some(<inner>)" / "None"; inner is already rendered.
std::string structural_some(std::string_view inner);
inline std::string structural_none() { return "None"; }

// True when a record of this level and target would pass the filter.
bool enabled(Level level, std::string_view target);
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

// Installs the filter and both sinks once per process; never fails for file problems.
LogHandle init_logging();

}  // namespace cvsb::logging
