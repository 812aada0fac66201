// Errors and typed extraction of the strict JSON reader (json_reader.hpp):
// the error texts, read_into for the plain types and read_object for records.
#include "util/json_reader.hpp"

#include <cmath>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace cvsb::util::strict_json {
namespace {

std::string float_found_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

template <class T>
Status read_integer(const Value& v, T& out, std::string_view width) {
    if (v.kind != Kind::Number || v.number == NumberKind::Float) return invalid_type(v, width);
    if (v.number == NumberKind::Unsigned) {
        if (v.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(v, width);
        out = static_cast<T>(v.u);
        return {};
    }
    if constexpr (std::is_unsigned_v<T>) {
        return invalid_value(v, width);
    } else {
        if (v.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return invalid_value(v, width);
        out = static_cast<T>(v.i);
        return {};
    }
}

std::string backquoted_list(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out += '`';
        out += names[k];
        out += '`';
    }
    return out;
}

}  // namespace

Error error_at(std::string_view message, Pos pos) {
    Error e{std::string(message)};
    e.set_json_position(JsonPosition{pos.line, pos.column});
    return e;
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Number:
            if (v.number == NumberKind::Unsigned) return fmt::format("integer `{}`", v.u);
            if (v.number == NumberKind::Negative) return fmt::format("integer `{}`", v.i);
            return fmt::format("floating point `{}`", float_found_text(v.d));
        case Kind::String: return fmt::format("string \"{}\"", v.text);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
    return error_at(fmt::format("invalid type: {}, expected {}", describe(v), expected), v.end);
}
Error invalid_value(const Value& v, std::string_view expected) {
    return error_at(fmt::format("invalid value: {}, expected {}", describe(v), expected), v.end);
}
Error missing_field(std::string_view name, Pos pos) { return error_at(fmt::format("missing field `{}`", name), pos); }
Error duplicate_field(std::string_view name, Pos pos) {
    return error_at(fmt::format("duplicate field `{}`", name), pos);
}
Error unknown_field(std::string_view name, std::span<const std::string_view> expected, Pos pos) {
    std::string tail;
    if (expected.empty()) {
        tail = "there are no fields";
    } else if (expected.size() == 1) {
        tail = fmt::format("expected `{}`", expected[0]);
    } else {
        tail = "expected one of " + backquoted_list(expected);
    }
    return error_at(fmt::format("unknown field `{}`, {}", name, tail), pos);
}
Error invalid_length(std::size_t n, std::string_view expected, Pos pos) {
    return error_at(fmt::format("invalid length {}, expected {}", n, expected), pos);
}
Error unknown_variant(std::string_view got, std::span<const std::string_view> variants, Pos pos) {
    std::string tail;
    if (variants.empty()) {
        tail = "there are no variants";
    } else if (variants.size() == 1) {
        tail = fmt::format("expected `{}`", variants[0]);
    } else if (variants.size() == 2) {
        tail = fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
    } else {
        tail = "expected one of " + backquoted_list(variants);
    }
    return error_at(fmt::format("unknown variant `{}`, {}", got, tail), pos);
}

Status read_into(const Value& v, bool& out) {
    if (v.kind != Kind::Bool) return invalid_type(v, "a boolean");
    out = v.boolean;
    return {};
}
Status read_into(const Value& v, std::uint8_t& out) { return read_integer(v, out, "u8"); }
Status read_into(const Value& v, std::uint16_t& out) { return read_integer(v, out, "u16"); }
Status read_into(const Value& v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
Status read_into(const Value& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }
Status read_into(const Value& v, std::int8_t& out) { return read_integer(v, out, "i8"); }
Status read_into(const Value& v, std::int16_t& out) { return read_integer(v, out, "i16"); }
Status read_into(const Value& v, std::int32_t& out) { return read_integer(v, out, "i32"); }
Status read_into(const Value& v, std::int64_t& out) { return read_integer(v, out, "i64"); }

Status read_into(const Value& v, float& out) {
    if (v.kind != Kind::Number) return invalid_type(v, "f32");
    switch (v.number) {
        case NumberKind::Unsigned: out = static_cast<float>(v.u); return {};
        case NumberKind::Negative: out = static_cast<float>(v.i); return {};
        case NumberKind::Float: break;
    }
    // Straight from the text, so the value is rounded once.
    out = decimal_to_f32(v.text);
    return {};
}

Status read_into(const Value& v, double& out) {
    if (v.kind != Kind::Number) return invalid_type(v, "f64");
    out = v.d;
    return {};
}

Status read_into(const Value& v, std::string& out) {
    if (v.kind != Kind::String) return invalid_type(v, "a string");
    out = v.text;
    return {};
}

Status read_object(const Value& v, std::string_view expected, std::span<const Field> fields, Unknown unknown) {
    if (v.kind != Kind::Object) return invalid_type(v, expected);
    std::vector<bool> seen(fields.size(), false);
    for (const auto& m : v.members) {
        std::size_t k = 0;
        while (k < fields.size() && fields[k].name != m.key) ++k;
        if (k == fields.size()) {
            if (unknown == Unknown::Refuse) {
                std::vector<std::string_view> names;
                for (const auto& f : fields) names.push_back(f.name);
                return unknown_field(m.key, names, m.key_end);
            }
            continue;
        }
        if (seen[k]) return duplicate_field(m.key, m.key_end);
        seen[k] = true;
        CVSB_TRY_VOID(fields[k].read(m.value));
    }
    for (std::size_t k = 0; k < fields.size(); ++k)
        if (!seen[k] && fields[k].presence == Presence::Required) return missing_field(fields[k].name, v.end);
    return {};
}

Status refuse_repeated_keys(const Value& object) {
    if (object.kind != Kind::Object) return {};
    for (std::size_t i = 1; i < object.members.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (object.members[j].key == object.members[i].key)
                return duplicate_field(object.members[i].key, object.members[i].key_end);
        }
    }
    return {};
}

Status read_elements(std::span<const Value> items, std::string_view name, std::span<const Field> fields, Pos end) {
    const std::size_t given = std::min(items.size(), fields.size());
    for (std::size_t k = 0; k < given; ++k) CVSB_TRY_VOID(fields[k].read(items[k]));
    // Only defaulted fields may be left off; the first other one missing is reported.
    for (std::size_t k = items.size(); k < fields.size(); ++k) {
        if (fields[k].presence == Presence::Defaulted) continue;
        const std::size_t n = fields.size();
        return invalid_length(k, fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s"), end);
    }
    if (items.size() > fields.size()) {
        const std::size_t n = fields.size();
        return invalid_length(items.size(), n == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", n),
                              end);
    }
    return {};
}

Status read_record(const Value& v, std::string_view name, std::span<const Field> fields) {
    if (v.kind == Kind::Array) return read_elements(v.items, name, fields, v.end);
    return read_object(v, fmt::format("struct {}", name), fields);
}

}  // namespace cvsb::util::strict_json
