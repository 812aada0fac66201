#include "util/json_record.hpp"

#include <cstdint>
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
    static cvsb::Status read(const cvsb::strict_json::Value& v, std::string& out) {
        std::uint8_t n = 0;
        CVSB_TRY_VOID(cvsb::strict_json::read_into(v, n));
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

}  // namespace

namespace cvsb::fields {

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

}  // namespace
}  // namespace cvsb::fields
