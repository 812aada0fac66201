// Records described once, as a table of their members, and the JSON reader,
// the JSON writer and the one-line diagnostic form that all walk the tables.
//
// A record declares its table as a specialisation of fields::Shape: its name
// (diagnostic forms, "struct <name>" in errors) and one row per member, in the
// order the members stand in its JSON text:
//
//   template <> struct fields::Shape<CalPoint> {
//       static constexpr std::string_view name = "CalPoint";
//       static constexpr auto members = std::tuple{
//           member("freq_hz", &CalPoint::freq_hz, Required),
//           member("db_offset", &CalPoint::db_offset, Required),
//       };
//   };
//
// A row names the JSON member, the C++ member, how it is read
// (strict_json::Presence: an array form may leave off only Defaulted members,
// at its end), when it is written and how a log line shows it. A member's type
// is a record, a std::vector, std::optional or std::map from text of a member
// type, or a leaf: a type with one fields::Leaf description of how it reads,
// writes and shows (text, flags, integers and floats here; the users add their
// own). A row can name a form of its own (member<Form>(...)): it reads, writes
// or shows in place of the type's own description for what it defines, on the
// member's values wherever they stand in its lists, optionals and maps:
//
//   struct Widened { static void write(float v, std::string& out); };
//   member<Widened>("bands", &Snapshot::bands, Required)  // a std::vector<float>
//
//   read(v, rec)                       the record from a JSON value, strictly
//   read(v, rec, Forms::ObjectOnly)    ... from an object only
//   write(rec, out)                    compact JSON, floats in their shortest form
//   write(rec, out, Layout::pretty(2)) two-space indented JSON, as nlohmann writes it
//   show(rec, out)                     Name { a: 1, b: Some("x") }
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/error.hpp"
#include "util/float_text.hpp"
#include "util/json_reader.hpp"
#include "util/text_escape.hpp"

namespace cvsb::util::fields {

using strict_json::Presence;

// When the writer emits a member: always (an absent optional as null), or only
// when it is set (a present optional, a true flag, a non-empty list).
enum class Emit : std::uint8_t { Always, WhenSet };
// How a log line shows a member: its value, or the bare marker [redacted].
enum class Show : std::uint8_t { Value, Redacted };

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

// Form: void for the member type's own description, else a type with some of
// a Leaf's read, write and show, used for this member alone.
template <class Rec, class T, class Form = void>
struct Member {
    using type = T;
    using form = Form;
    std::string_view name;
    T Rec::*member;
    Presence presence;
    Emit emit;
    Show show;
};

template <class Form = void, class Rec, class T>
constexpr Member<Rec, T, Form> member(std::string_view name, T Rec::*m, Presence presence, Emit emit = Emit::Always,
                                      Show show = Show::Value) {
    return {name, m, presence, emit, show};
}

constexpr auto Required = Presence::Required;
constexpr auto Optional = Presence::Optional;
constexpr auto Defaulted = Presence::Defaulted;
constexpr auto WhenSet = Emit::WhenSet;

// The record's name and members.
template <class Rec>
struct Shape;

template <class T>
concept Record = requires { Shape<T>::name; };

// How a leaf type reads (strict_json), writes (compact JSON) and shows
// (diagnostic form): static read(value, out) -> Status, write(v, out), show(v, out).
template <class T>
struct Leaf;

template <>
struct Leaf<std::string> {
    static Status read(const strict_json::Value& v, std::string& out) { return strict_json::read_into(v, out); }
    static void write(const std::string& v, std::string& out) { out += strict_json::quoted(v); }
    // Peer text: quoted, and nothing in it may hide, turn or stack onto the quote.
    static void show(std::string_view v, std::string& out) {
        out += '"';
        util::append_escaped(out, v, {.quotes = true, .combining_marks = true});
        out += '"';
    }
};

template <>
struct Leaf<bool> {
    static Status read(const strict_json::Value& v, bool& out) { return strict_json::read_into(v, out); }
    static void write(bool v, std::string& out) { out += v ? "true" : "false"; }
    static void show(bool v, std::string& out) { write(v, out); }
};

template <>
struct Leaf<float> {
    static Status read(const strict_json::Value& v, float& out) { return strict_json::read_into(v, out); }
    static void write(float v, std::string& out) { out += json_float_text(v); }
    static void show(float v, std::string& out) { out += float_text(v); }
};

template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
struct Leaf<T> {
    static Status read(const strict_json::Value& v, T& out) { return strict_json::read_into(v, out); }
    static void write(T v, std::string& out) {
        if constexpr (sizeof(T) == 1)
            out += std::to_string(static_cast<int>(v));
        else
            out += std::to_string(v);
    }
    static void show(T v, std::string& out) { write(v, out); }
};

// What a row's form defines for a value of type T.
template <class Form, class T>
concept FormReads = requires(const strict_json::Value& v, T& out) {
    { Form::read(v, out) } -> std::same_as<Status>;
};
template <class Form, class T>
concept FormWrites = requires(const T& v, std::string& out) { Form::write(v, out); };
template <class Form, class T>
concept FormShows = requires(const T& v, std::string& out) { Form::show(v, out); };

// Only what can be empty is written when set: an optional, a list or a flag.
template <class Row>
constexpr bool settable(const Row& row) {
    using T = typename Row::type;
    return row.emit != Emit::WhenSet || is_optional<T>::value || is_vector<T>::value || std::is_same_v<T, bool>;
}

// Calls f(row) for every row of Rec's table, in order.
template <Record Rec, class F>
constexpr void for_each_member(F&& f) {
    static_assert(std::apply([](const auto&... row) { return (settable(row) && ...); }, Shape<Rec>::members),
                  "a member written only when set must be an optional, a list or a flag");
    std::apply([&f](const auto&... row) { (f(row), ...); }, Shape<Rec>::members);
}

// ---- reading ----------------------------------------------------------------

// Which JSON forms a record may take: an object, or also the array of its
// members in order (strict_json::read_record); or an object in which no key
// stands twice, for a text parsed keeping repeated keys so that its maps take
// the later entry (strict_json::refuse_repeated_keys).
enum class Forms : std::uint8_t { ObjectOrArray, ObjectOnly, ObjectEachKeyOnce };

// The value from a JSON value, through the form `Form` where it reads (void: the type's own).
template <class Form, class T>
Status read_as(const strict_json::Value& v, T& out, Forms forms);

template <class T>
Status read(const strict_json::Value& v, T& out, Forms forms = Forms::ObjectOrArray) {
    return read_as<void>(v, out, forms);
}

// The strict_json reader of each row of Rec's table, bound to `rec`.
template <Record Rec>
auto readers_of(Rec& rec, Forms forms) {
    return std::apply(
        [&](const auto&... row) {
            return std::array<strict_json::Field, sizeof...(row)>{strict_json::Field{
                row.name, row.presence, [&rec, forms, m = row.member](const strict_json::Value& v) {
                    using Row = std::remove_cvref_t<decltype(row)>;
                    return read_as<typename Row::form>(v, rec.*m, forms);
                }}...};
        },
        Shape<Rec>::members);
}

template <class Form, class T>
Status read_as(const strict_json::Value& v, T& out, Forms forms) {
    namespace sj = strict_json;
    if constexpr (FormReads<Form, T>) {
        return Form::read(v, out);
    } else if constexpr (Record<T>) {
        T rec{};
        auto readers = readers_of(rec, forms);
        if (forms == Forms::ObjectEachKeyOnce) CVSB_TRY_VOID(sj::refuse_repeated_keys(v));
        const Status st = forms == Forms::ObjectOrArray
                              ? sj::read_record(v, Shape<T>::name, readers)
                              : sj::read_object(v, "struct " + std::string(Shape<T>::name), readers);
        if (!st.ok()) return st;
        out = std::move(rec);
        return {};
    } else if constexpr (is_vector<T>::value) {
        if (v.kind != sj::Kind::Array) return sj::invalid_type(v, "a sequence");
        T items;
        items.reserve(v.items.size());
        for (const auto& item : v.items) CVSB_TRY_VOID(read_as<Form>(item, items.emplace_back(), forms));
        out = std::move(items);
        return {};
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        CVSB_TRY_VOID(read_as<Form>(v, inner, forms));
        out = std::move(inner);
        return {};
    } else if constexpr (is_map<T>::value) {
        if (v.kind != sj::Kind::Object) return sj::invalid_type(v, "a map");
        T entries;
        for (const auto& m : v.members) {
            typename T::mapped_type value{};
            CVSB_TRY_VOID(read_as<Form>(m.value, value, forms));
            entries[m.key] = std::move(value);  // a repeated key: the later entry wins
        }
        out = std::move(entries);
        return {};
    } else {
        return Leaf<T>::read(v, out);
    }
}

// ---- writing ----------------------------------------------------------------

// Compact (no white space) or indented by `indent` spaces a level, members on
// lines of their own, ": " after a key, empty lists and records as [] and {}.
struct Layout {
    int indent = -1;
    int depth = 0;

    static constexpr Layout compact() { return {}; }
    static constexpr Layout pretty(int indent) { return {indent, 0}; }
    bool is_pretty() const { return indent >= 0; }
    Layout inner() const { return {indent, depth + 1}; }
};

namespace detail {

template <class T>
bool is_set(const T& v) {
    if constexpr (is_optional<T>::value) {
        return v.has_value();
    } else if constexpr (is_vector<T>::value) {
        return !v.empty();
    } else if constexpr (std::is_same_v<T, bool>) {
        return v;
    } else {
        return true;
    }
}

// Before an element or a member: the comma, then the new line of a pretty layout.
inline void separate(std::string& out, bool first, const Layout& inner) {
    if (!first) out += ',';
    if (inner.is_pretty()) {
        out += '\n';
        out.append(static_cast<std::size_t>(inner.indent * inner.depth), ' ');
    }
}

// After the last element or member of a non-empty list or record.
inline void close_line(std::string& out, const Layout& layout) {
    if (!layout.is_pretty()) return;
    out += '\n';
    out.append(static_cast<std::size_t>(layout.indent * layout.depth), ' ');
}

}  // namespace detail

// The value as JSON, through the form `Form` where it writes (void: the type's own).
template <class Form, class T>
void write_as(const T& v, std::string& out, Layout layout);

template <class T>
void write(const T& v, std::string& out, Layout layout = Layout::compact()) {
    write_as<void>(v, out, layout);
}

// The members of `rec` inside its braces; `first` when none stands before them.
// Returns whether any was written.
template <Record Rec>
bool write_members(const Rec& rec, std::string& out, bool first, Layout layout = Layout::compact()) {
    const Layout inner = layout.inner();
    bool any = false;
    for_each_member<Rec>([&](const auto& row) {
        const auto& v = rec.*row.member;
        if (row.emit == Emit::WhenSet && !detail::is_set(v)) return;
        detail::separate(out, first, inner);
        first = false;
        any = true;
        out += '"';
        out += row.name;
        out += inner.is_pretty() ? "\": " : "\":";
        using Row = std::remove_cvref_t<decltype(row)>;
        write_as<typename Row::form>(v, out, inner);
    });
    return any;
}

template <class Form, class T>
void write_as(const T& v, std::string& out, Layout layout) {
    if constexpr (FormWrites<Form, T>) {
        Form::write(v, out);
    } else if constexpr (Record<T>) {
        out += '{';
        if (write_members(v, out, true, layout)) detail::close_line(out, layout);
        out += '}';
    } else if constexpr (is_vector<T>::value) {
        out += '[';
        const Layout inner = layout.inner();
        for (std::size_t i = 0; i < v.size(); ++i) {
            detail::separate(out, i == 0, inner);
            write_as<Form>(v[i], out, inner);
        }
        if (!v.empty()) detail::close_line(out, layout);
        out += ']';
    } else if constexpr (is_optional<T>::value) {
        if (v)
            write_as<Form>(*v, out, layout);
        else
            out += "null";
    } else if constexpr (is_map<T>::value) {
        out += '{';
        const Layout inner = layout.inner();
        bool first = true;
        for (const auto& [key, value] : v) {
            detail::separate(out, first, inner);
            first = false;
            out += strict_json::quoted(key);
            out += inner.is_pretty() ? ": " : ":";
            write_as<Form>(value, out, inner);
        }
        if (!v.empty()) detail::close_line(out, layout);
        out += '}';
    } else {
        Leaf<T>::write(v, out);
    }
}

// ---- diagnostic form ----------------------------------------------------------

// The value's diagnostic form, through the form `Form` where it shows (void: the type's own).
template <class Form, class T>
void show_as(const T& v, std::string& out);

// Name { member: value, ... }, [a, b], {"key": value}, Some(x) / None; texts
// quoted with escapes.
template <class T>
void show(const T& v, std::string& out) {
    show_as<void>(v, out);
}

template <class Form, class T>
void show_as(const T& v, std::string& out) {
    if constexpr (FormShows<Form, T>) {
        Form::show(v, out);
    } else if constexpr (Record<T>) {
        out += Shape<T>::name;
        out += " { ";
        bool first = true;
        for_each_member<T>([&](const auto& row) {
            if (!first) out += ", ";
            first = false;
            out += row.name;
            out += ": ";
            using Row = std::remove_cvref_t<decltype(row)>;
            if (row.show == Show::Redacted)
                out += "[redacted]";
            else
                show_as<typename Row::form>(v.*row.member, out);
        });
        out += " }";
    } else if constexpr (is_vector<T>::value) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            show_as<Form>(v[i], out);
        }
        out += ']';
    } else if constexpr (is_optional<T>::value) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        show_as<Form>(*v, out);
        out += ')';
    } else if constexpr (is_map<T>::value) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : v) {
            if (!first) out += ", ";
            first = false;
            Leaf<std::string>::show(key, out);
            out += ": ";
            show_as<Form>(value, out);
        }
        out += '}';
    } else {
        Leaf<T>::show(v, out);
    }
}

}  // namespace cvsb::util::fields
