// The strict JSON reader every store and the wire protocol share.
//
// 1. parse(text) turns UTF-8 JSON text into a Value tree. It refuses trailing
//    characters ("trailing characters"), nesting deeper than
//    ParseOptions::max_depth ("recursion limit exceeded") and, unless told to
//    keep them, a key given twice in one object ("duplicate field `k`"). Syntax
//    errors read "expected value", "expected `:`", "expected `,` or `}`",
//    "EOF while parsing an object", "invalid escape", "invalid number", ...
//    Every error text ends with " at line L column C"; the error carries the
//    same position (Error::json_position).
// 2. Every Value keeps where it stands: `begin` (line and column of its first
//    character) and `end` (the position just after it); object members keep
//    `key_end`. Lines count from 1; a column is the number of bytes of the line
//    read so far, so `end` names the value's last character and `begin` its first.
// 3. Typed extraction, with errors positioned at the offending value:
//      uint8_t ch; read_into(v, ch);    // 5.0 -> "invalid type: floating point `5.0`, expected u8"
//                                       // 256 -> "invalid value: integer `256`, expected u8"
//    read_into works for bool, the integer types, float (any number, nearest
//    32-bit value, beyond the range -> infinite), double, std::string,
//    std::optional<T> (null -> nullopt) and std::vector<T>.
// 4. Records (members handled in the order they stand in the text; a known
//    member given twice -> "duplicate field `x`" at its key; then the missing
//    ones in list order -> "missing field `x`" at the object's end):
//      CalPoint p;
//      Status st = read_object(v, "struct CalPoint", {
//          field("freq_hz", p.freq_hz),     // required (optional when the target is std::optional)
//          field("db_offset", p.db_offset),
//          custom_field("x", Presence::Required, [&](const Value& x) -> Status { ... }),
//                                           // Presence::Defaulted: may be missing, nothing read then
//      }, Unknown::Ignore);                  // or Unknown::Refuse: "unknown field `y`, expected ..."
//    read_record also takes the record as an array of its fields in order, in
//    which only defaulted fields may be left off, at the end.
// 5. The error builders (invalid_type, invalid_value, missing_field,
//    duplicate_field, invalid_length, unknown_variant, error_at) make the same
//    texts for readers that need their own logic (tagged unions, array forms).
// 6. quoted(s): a JSON string literal, for the writers (floats: json_float_text
//    in util/float_text.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.hpp"

namespace cvsb::util::strict_json {

struct Pos {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
    bool operator==(const Pos&) const = default;
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
// Integers are numbers written without fraction or exponent that fit 64 bits;
// every other number (3.0, 1e2, 2^64) is a float.
enum class NumberKind : std::uint8_t { Unsigned, Negative, Float };

struct Member;

struct Value {
    Kind kind = Kind::Null;
    NumberKind number = NumberKind::Unsigned;
    bool boolean = false;
    std::uint64_t u = 0;  // Unsigned
    std::int64_t i = 0;   // Negative
    double d = 0.0;       // every number, as the nearest double
    std::string text;     // String: the unescaped text; Float: the number as written
    std::vector<Value> items;     // Array
    std::vector<Member> members;  // Object, in text order
    Pos begin;
    Pos end;

    bool is_null() const { return kind == Kind::Null; }
    // The first member with this key, or nullptr.
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    Pos key_end;  // just after the key's closing quote
    Value value;
};

struct ParseOptions {
    // Arrays and objects may nest this deep (the outermost counts as 1).
    std::size_t max_depth = 127;
    // When false, repeated keys are kept in `members` for the caller to judge.
    bool refuse_duplicate_keys = true;
    // "-0" has neither fraction nor exponent: read it as the integer 0 rather
    // than as a float.
    bool negative_zero_is_integer = false;
    // For a reader that judges the outermost container's first members before
    // the rest is read, so that a syntax fault further on does not hide them:
    // on_outer_key sees each key of the outermost object as soon as it is read;
    // on_outer_item sees the outermost container each time a member's value or
    // an element has been read (it is the last one), with the text after it.
    // A fault they return ends the parse.
    std::function<Status(const Member& member)> on_outer_key{};
    std::function<Status(const Value& outer, std::string_view rest)> on_outer_item{};
};

// Parses one JSON value; only JSON white space may follow it.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// The value at the start of the text, and the "trailing characters" fault when
// more than white space follows it; for readers whose own faults come first.
struct Leading {
    Value value;
    std::optional<Error> trailing;
};
Result<Leading> parse_leading(std::string_view text, const ParseOptions& options = {});

// ---- error texts -------------------------------------------------------------

// "<message> at line L column C", carrying the position.
Error error_at(std::string_view message, Pos pos);
// How a found value is named: null, boolean `true`, integer `5`,
// floating point `2.5`, string "x", sequence, map.
std::string describe(const Value& v);
// "invalid type: <found>, expected <expected>" at v.end
Error invalid_type(const Value& v, std::string_view expected);
// "invalid value: <found>, expected <expected>" at v.end
Error invalid_value(const Value& v, std::string_view expected);
Error missing_field(std::string_view name, Pos pos);
Error duplicate_field(std::string_view name, Pos pos);
// "unknown field `x`, expected `a`" / "expected one of `a`, `b`" / "there are no fields"
Error unknown_field(std::string_view name, std::span<const std::string_view> expected, Pos pos);
// "invalid length <n>, expected <expected>"
Error invalid_length(std::size_t n, std::string_view expected, Pos pos);
// "unknown variant `x`, expected one of `a`, `b`" (or "expected `a`" / "expected `a` or `b`")
Error unknown_variant(std::string_view got, std::span<const std::string_view> variants, Pos pos);

// ---- typed extraction ----------------------------------------------------------

Status read_into(const Value& v, bool& out);
Status read_into(const Value& v, std::uint8_t& out);
Status read_into(const Value& v, std::uint16_t& out);
Status read_into(const Value& v, std::uint32_t& out);
Status read_into(const Value& v, std::uint64_t& out);
Status read_into(const Value& v, std::int8_t& out);
Status read_into(const Value& v, std::int16_t& out);
Status read_into(const Value& v, std::int32_t& out);
Status read_into(const Value& v, std::int64_t& out);
Status read_into(const Value& v, float& out);
Status read_into(const Value& v, double& out);
Status read_into(const Value& v, std::string& out);

template <class T>
Status read_into(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    auto st = read_into(v, inner);
    if (st.ok()) out = std::move(inner);
    return st;
}

template <class T>
Status read_into(const Value& v, std::vector<T>& out) {
    if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
    std::vector<T> items;
    items.reserve(v.items.size());
    for (const auto& item : v.items) {
        T x{};
        auto st = read_into(item, x);
        if (!st.ok()) return st;
        items.push_back(std::move(x));
    }
    out = std::move(items);
    return {};
}

// Whether a record's member must be there: Required; Optional (missing or
// null leave it empty, but an array form must give it); Defaulted (may be
// missing, and left off at the end of an array form).
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// One member of a record for read_object and read_record.
struct Field {
    std::string_view name;
    Presence presence = Presence::Required;
    std::function<Status(const Value&)> read;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Required, unless `out` is a std::optional: then missing or null leave it empty.
template <class T>
Field field(std::string_view name, T& out) {
    return Field{name, is_optional<T>::value ? Presence::Optional : Presence::Required,
                 [&out](const Value& v) { return read_into(v, out); }};
}
inline Field custom_field(std::string_view name, Presence presence, std::function<Status(const Value&)> read) {
    return Field{name, presence, std::move(read)};
}

enum class Unknown : std::uint8_t { Ignore, Refuse };

// Reads an object member by member in text order. Not an object:
// "invalid type: <found>, expected <expected>" (e.g. "struct CalCurve").
Status read_object(const Value& v, std::string_view expected, std::span<const Field> fields,
                   Unknown unknown = Unknown::Ignore);
inline Status read_object(const Value& v, std::string_view expected, std::initializer_list<Field> fields,
                          Unknown unknown = Unknown::Ignore) {
    return read_object(v, expected, std::span<const Field>(fields.begin(), fields.size()), unknown);
}

// Refuses a key given twice in one object, known to the record or not
// ("duplicate field `k`" at the later one); for texts parsed keeping repeated
// keys, whose maps take the later entry. Anything but an object passes.
Status refuse_repeated_keys(const Value& object);

// A record's fields as array elements in order, placed at `end` when too few
// ("invalid length 1, expected struct Name with 2 elements": the first missing
// one that may not be left off) or too many ("invalid length 3, expected 2
// elements in sequence").
Status read_elements(std::span<const Value> items, std::string_view name, std::span<const Field> fields, Pos end);
// A record named `name` from an object, or from an array of its fields; other
// values: "invalid type: <found>, expected struct <name>".
Status read_record(const Value& v, std::string_view name, std::span<const Field> fields);

// The nearest 32-bit float of a decimal literal that already passed a number
// grammar ([sign] digits [. digits] [e [sign] digits]; "+" allowed); beyond the
// range it is an infinity or a zero of the literal's sign. Locale-independent.
float decimal_to_f32(std::string_view literal);

// ---- writing -----------------------------------------------------------------

// A JSON string literal with the standard escapes; non-ASCII stays UTF-8.
// `s` must be valid UTF-8.
std::string quoted(std::string_view s);

}  // namespace cvsb::util::strict_json
