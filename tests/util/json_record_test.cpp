#include "util/json_record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Inner {
    float x = 0.0f;
    friend bool operator==(const Inner&, const Inner&) = default;
};

// A member written as the number of its characters: a row's form of its own.
struct Length {
    static cvsb::Status read(const cvsb::util::strict_json::Value& v, std::string& out) {
        std::uint8_t n = 0;
        CVSB_TRY_VOID(cvsb::util::strict_json::read_into(v, n));
        out.assign(n, '*');
        return {};
    }
    static void write(const std::string& v, std::string& out) { out += std::to_string(v.size()); }
    static void show(const std::string& v, std::string& out) { out += "len " + std::to_string(v.size()); }
};

struct Outer {
    std::uint8_t id = 0;
    std::vector<Inner> items;
    std::optional<std::string> note;
    bool flag = false;
    std::string secret;
    std::string stars;
    friend bool operator==(const Outer&, const Outer&) = default;
};

// Row forms that define one side only, for the values inside a member's maps,
// lists and optionals: a bare number read as an Inner, counts written in tens.
struct InnerOrNumber {
    static cvsb::Status read(const cvsb::util::strict_json::Value& v, Inner& out) {
        if (v.kind == cvsb::util::strict_json::Kind::Number) return cvsb::util::strict_json::read_into(v, out.x);
        return cvsb::util::fields::read(v, out);
    }
};
struct Tens {
    static void write(std::uint8_t v, std::string& out) { out += std::to_string(v * 10); }
};

struct Keyed {
    std::map<std::string, Inner> named;
    std::map<std::string, std::vector<Inner>> lists;
    std::map<std::string, std::optional<std::uint8_t>> counts;
    friend bool operator==(const Keyed&, const Keyed&) = default;
};

}  // namespace

namespace cvsb::util::fields {

template <>
struct Shape<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto members = std::tuple{member("x", &Inner::x, Required)};
};

template <>
struct Shape<Outer> {
    static constexpr std::string_view name = "Outer";
    static constexpr auto members = std::tuple{
        member("id", &Outer::id, Required),
        member("items", &Outer::items, Required),
        member("note", &Outer::note, Optional),
        member("flag", &Outer::flag, Defaulted, WhenSet),
        member("secret", &Outer::secret, Defaulted, Emit::Always, Show::Redacted),
        member<Length>("stars", &Outer::stars, Defaulted),
    };
};

template <>
struct Shape<Keyed> {
    static constexpr std::string_view name = "Keyed";
    static constexpr auto members = std::tuple{
        member("named", &Keyed::named, Defaulted),
        member<InnerOrNumber>("lists", &Keyed::lists, Defaulted),
        member<Tens>("counts", &Keyed::counts, Defaulted),
    };
};

namespace {

Outer sample() { return Outer{7, {{0.1f}, {-120.0f}}, "n\"é", true, "s", "***"}; }

TEST(JsonRecord, CompactAndIndentedWritesShareTheirRules) {
    std::string compact;
    write(sample(), compact);
    EXPECT_EQ(compact, R"({"id":7,"items":[{"x":0.1},{"x":-120.0}],"note":"n\"é","flag":true,"secret":"s","stars":3})");

    Outer empty;  // an empty list, an absent optional, a flag left out while unset
    std::string pretty;
    write(empty, pretty, Layout::pretty(2));
    EXPECT_EQ(pretty, "{\n  \"id\": 0,\n  \"items\": [],\n  \"note\": null,\n  \"secret\": \"\",\n  \"stars\": 0\n}");
    pretty.clear();
    write(std::vector<Inner>{{1.0f}}, pretty, Layout::pretty(2));
    EXPECT_EQ(pretty, "[\n  {\n    \"x\": 1.0\n  }\n]");
}

TEST(JsonRecord, ReadsWhatItWritesInEitherFormUnlessTheObjectFormIsRequired) {
    std::string text;
    write(sample(), text);
    auto parsed = strict_json::parse(text);
    ASSERT_TRUE(parsed.ok());
    Outer back;
    ASSERT_TRUE(read(*parsed, back).ok());
    EXPECT_EQ(back, sample());

    auto array_form = strict_json::parse(R"([7, [[0.1], {"x": -120}], "n\"é", true, "s", 3])");
    ASSERT_TRUE(array_form.ok());
    Outer from_array;
    ASSERT_TRUE(read(*array_form, from_array).ok());
    EXPECT_EQ(from_array, sample());
    const auto refused = read(*array_form, from_array, Forms::ObjectOnly);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "invalid type: sequence, expected struct Outer at line 1 column 48");
    auto nested_array = strict_json::parse(R"({"id": 1, "items": [[2]]})");
    ASSERT_TRUE(nested_array.ok());
    EXPECT_EQ(read(*nested_array, from_array, Forms::ObjectOnly).error().message(),
              "invalid type: sequence, expected struct Inner at line 1 column 23");
}

TEST(JsonRecord, DiagnosticFormHidesWhatTheTableSaysAndEscapesText) {
    std::string shown;
    show(sample(), shown);
    EXPECT_EQ(shown,
              "Outer { id: 7, items: [Inner { x: 0.1 }, Inner { x: -120.0 }], note: Some(\"n\\\"é\"), flag: true, "
              "secret: [redacted], stars: len 3 }");
    shown.clear();
    show(std::optional<std::string>{"a\u202Eb"}, shown);
    EXPECT_EQ(shown, "Some(\"a\\u{202e}b\")");
}

// A map writes its keys in byte order, reads the later of a repeated key, and a
// row's form reaches its values through the map and the lists or optionals in it.
TEST(JsonRecord, MapsAndTheFormsOfTheirValues) {
    auto text = strict_json::parse(R"({"named": {"b": {"x": 1}, "B": {"x": 2}, "b": {"x": 3}},
        "lists": {"l": [1, {"x": 2}], "e": []}, "counts": {"n": 3, "m": null}})",
                                   strict_json::ParseOptions{.refuse_duplicate_keys = false});
    ASSERT_TRUE(text.ok());
    Keyed k;
    ASSERT_TRUE(read(*text, k).ok());
    const Keyed expected{{{"B", {2.0f}}, {"b", {3.0f}}}, {{"e", {}}, {"l", {{1.0f}, {2.0f}}}}, {{"m", {}}, {"n", 3}}};
    EXPECT_EQ(k, expected);

    std::string compact;
    write(k, compact);
    EXPECT_EQ(compact,
              R"({"named":{"B":{"x":2.0},"b":{"x":3.0}},"lists":{"e":[],"l":[{"x":1.0},{"x":2.0}]},)"
              R"("counts":{"m":null,"n":30}})");
    std::string pretty;
    write(Keyed{{{"a", {1.0f}}}, {}, {}}, pretty, Layout::pretty(2));
    EXPECT_EQ(pretty, "{\n  \"named\": {\n    \"a\": {\n      \"x\": 1.0\n    }\n  },\n  \"lists\": {},\n  \"counts\": {}\n}");
    std::string shown;
    show(k, shown);
    EXPECT_EQ(shown,
              "Keyed { named: {\"B\": Inner { x: 2.0 }, \"b\": Inner { x: 3.0 }}, lists: {\"e\": [], \"l\": [Inner { x: "
              "1.0 }, Inner { x: 2.0 }]}, counts: {\"m\": None, \"n\": Some(3)} }");

    auto not_a_map = strict_json::parse(R"({"named": []})");
    ASSERT_TRUE(not_a_map.ok());
    EXPECT_EQ(read(*not_a_map, k).error().message(), "invalid type: sequence, expected a map at line 1 column 12");
}

// For a text parsed keeping repeated keys: a record refuses a key given twice,
// known or not, before any other fault of its members; a map takes the later.
TEST(JsonRecord, EachKeyOnceRefusesRepeatedKeysInRecordsOnly) {
    const strict_json::ParseOptions keep{.refuse_duplicate_keys = false};
    auto in_record = strict_json::parse(R"({"named": {"a": {"x": "bad", "y": 1, "y": 2}}})", keep);
    ASSERT_TRUE(in_record.ok());
    Keyed k;
    EXPECT_EQ(read(*in_record, k, Forms::ObjectOnly).error().message(),
              "invalid type: string \"bad\", expected f32 at line 1 column 27");
    EXPECT_EQ(read(*in_record, k, Forms::ObjectEachKeyOnce).error().message(),
              "duplicate field `y` at line 1 column 40");

    auto in_map = strict_json::parse(R"({"named": {"a": {"x": 1}, "a": {"x": 2}}})", keep);
    ASSERT_TRUE(in_map.ok());
    ASSERT_TRUE(read(*in_map, k, Forms::ObjectEachKeyOnce).ok());
    EXPECT_EQ(k.named.at("a"), Inner{2.0f});

    auto array_form = strict_json::parse(R"([{}])", keep);
    ASSERT_TRUE(array_form.ok());
    EXPECT_EQ(read(*array_form, k, Forms::ObjectEachKeyOnce).error().message(),
              "invalid type: sequence, expected struct Keyed at line 1 column 4");
}

}  // namespace
}  // namespace cvsb::util::fields
