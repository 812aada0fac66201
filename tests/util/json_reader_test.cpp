#include "util/json_reader.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/float_text.hpp"

namespace cvsb::util::strict_json {
namespace {

// The error's text; the position it carries must be the one the text ends with.
std::string parse_error(std::string_view text, ParseOptions opt = {}) {
    auto r = parse(text, opt);
    if (r.ok()) return "<parsed>";
    const auto& pos = r.error().json_position();
    if (!pos) return "<no position> " + r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(fmt::format(" at line {} column {}", pos->line, pos->column)))
        << r.error().message();
    return r.error().message();
}

TEST(StrictJson, SyntaxFaultsNameTheProblemAndItsPosition) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"{}\nx", "trailing characters at line 2 column 1"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"[x]", "expected value at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e999", "number out of range at line 1 column 5"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"\"a\\u12g4\"", "invalid escape at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.expected) << c.text;
}

TEST(StrictJson, DepthLimitCountsTheOutermostContainer) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(parse(nested(127)).ok());
    EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
    // Objects count too, also inside members nobody reads.
    std::string deep = "{\"skip\":" + nested(126) + "}";
    EXPECT_TRUE(parse(deep).ok());
    deep = "{\"skip\":" + nested(127) + "}";
    EXPECT_EQ(parse_error(deep).rfind("recursion limit exceeded", 0), 0u);
    EXPECT_TRUE(parse(nested(3), ParseOptions{.max_depth = 3}).ok());
    EXPECT_FALSE(parse(nested(4), ParseOptions{.max_depth = 3}).ok());
}

TEST(StrictJson, TreeKeepsValuesOrderAndPositions) {
    auto r = parse("{\n  \"b\": [1, -2, 2.5, \"x\\u00e9\\ud83d\\ude00\"],\n  \"a\": {\"n\": null, \"t\": true}\n}  \n");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const Value& root = *r;
    ASSERT_EQ(root.members.size(), 2u);
    EXPECT_EQ(root.members[0].key, "b");
    EXPECT_EQ(root.members[1].key, "a");
    EXPECT_EQ(root.members[0].key_end, (Pos{2, 5}));
    const Value& b = root.members[0].value;
    ASSERT_EQ(b.items.size(), 4u);
    EXPECT_EQ(b.items[0].number, NumberKind::Unsigned);
    EXPECT_EQ(b.items[1].number, NumberKind::Negative);
    EXPECT_EQ(b.items[1].i, -2);
    EXPECT_EQ(b.items[2].number, NumberKind::Float);
    EXPECT_EQ(b.items[3].text, "x\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(b.begin, (Pos{2, 8}));
    EXPECT_EQ(b.end, (Pos{2, 42}));
    EXPECT_EQ(root.end, (Pos{4, 1}));
    EXPECT_TRUE(root.find("a")->find("n")->is_null());
    EXPECT_EQ(root.find("zz"), nullptr);

    EXPECT_EQ(b.items[0].u, 1u);
    EXPECT_EQ(b.items[2].d, 2.5);
    EXPECT_EQ(b.items[2].text, "2.5");
    const Value& a = root.members[1].value;
    ASSERT_EQ(a.members.size(), 2u);
    EXPECT_EQ(a.members[0].key, "n");
    EXPECT_EQ(a.members[1].key, "t");
    EXPECT_EQ(a.members[1].value.kind, Kind::Bool);
    EXPECT_TRUE(a.members[1].value.boolean);
}

TEST(StrictJson, DuplicateKeysCanBeKeptForTheCaller) {
    auto r = parse(R"({"5":[1],"5":[2]})", ParseOptions{.refuse_duplicate_keys = false});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->members.size(), 2u);
    for (std::uint64_t k : {0, 1}) {  // both, in text order
        EXPECT_EQ(r->members[k].key, "5");
        ASSERT_EQ(r->members[k].value.items.size(), 1u);
        EXPECT_EQ(r->members[k].value.items[0].u, k + 1);
    }
    // Many members: the duplicate check switches to a set and must stay correct.
    std::string many = "{";
    for (int k = 0; k < 40; ++k) many += "\"k" + std::to_string(k) + "\":0,";
    EXPECT_TRUE(parse(many + "\"k40\":0}").ok());
    EXPECT_EQ(parse_error(many + "\"k7\":0}").rfind("duplicate field `k7`", 0), 0u);
}

TEST(StrictJson, LeadingValueComesWithItsTrailingFault) {
    auto r = parse_leading("{\"a\":1}  x");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->value.members.size(), 1u);
    ASSERT_TRUE(r->trailing);
    EXPECT_EQ(r->trailing->message(), "trailing characters at line 1 column 10");
    EXPECT_FALSE(parse_leading("[1] \n")->trailing);
    EXPECT_EQ(parse_leading("[1,").error().message(), "EOF while parsing a value at line 1 column 3");

    // "-0" is a float unless asked otherwise; -0.0 always.
    EXPECT_EQ(parse("-0")->number, NumberKind::Float);
    EXPECT_EQ(parse("-0", ParseOptions{.negative_zero_is_integer = true})->number, NumberKind::Unsigned);
    EXPECT_EQ(parse("-0.0", ParseOptions{.negative_zero_is_integer = true})->number, NumberKind::Float);
}

// The outermost container's members are shown as they are read, so a reader
// can judge them before a later syntax fault; a fault it returns ends the parse.
TEST(StrictJson, OuterHooksSeeMembersAsTheyAreRead) {
    std::vector<std::string> seen;
    ParseOptions opt;
    opt.on_outer_key = [&](const Member& m) -> Status {
        seen.push_back("key " + m.key);
        if (m.key == "stop") return error_at("stop here", m.key_end);
        return {};
    };
    opt.on_outer_item = [&](const Value& outer, std::string_view rest) -> Status {
        const Value& last = outer.kind == Kind::Object ? outer.members.back().value : outer.items.back();
        seen.push_back(fmt::format("item {} to column {} before '{}'", describe(last), last.end.column, rest.substr(0, 1)));
        return {};
    };
    EXPECT_TRUE(parse(R"({"a":{"b":1},"c":[2]})", opt).ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"key a", "item map to column 12 before ','", "key c",
                                              "item sequence to column 20 before '}'"}));

    seen.clear();
    EXPECT_EQ(parse(R"([1,"x" x)", opt).error().message(), "expected `,` or `]` at line 1 column 8");
    EXPECT_EQ(seen, (std::vector<std::string>{"item integer `1` to column 2 before ','",
                                              R"(item string "x" to column 6 before ' ')"}));

    EXPECT_EQ(parse(R"({"a":1,"stop":}})", opt).error().message(), "stop here at line 1 column 13");
}

TEST(StrictJson, JsonFloatTextIsShortestAndReadsBack) {
    struct Case {
        float x;
        std::string expected;
    };
    const Case cases[] = {
        {20.0f, "20.0"},
        {0.5f, "0.5"},
        {-1.25f, "-1.25"},
        {0.1f, "0.1"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {20000.0f, "20000.0"},
        {1000.02f, "1000.02"},
        {123456790.0f, "123456790.0"},
        {1e20f, "1e20"},
        {1.5e-7f, "1.5e-7"},
        {0.00012f, "0.00012"},
        {std::numeric_limits<float>::infinity(), "null"},
        {std::nanf(""), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_float_text(c.x), c.expected) << c.expected;
        if (std::isfinite(c.x)) {
            float back = 0.0f;
            ASSERT_TRUE(read_into(*parse(json_float_text(c.x)), back).ok());
            EXPECT_EQ(std::signbit(back), std::signbit(c.x));
            EXPECT_EQ(back, c.x);
        }
    }
    // Every float of a wide sweep reads back bit for bit.
    for (std::uint32_t bits = 0x00000001; bits < 0x7F800000; bits += 0x00012345) {
        float x;
        std::memcpy(&x, &bits, sizeof x);
        float back = 0.0f;
        ASSERT_TRUE(read_into(*parse(json_float_text(x)), back).ok()) << json_float_text(x);
        ASSERT_EQ(back, x) << json_float_text(x);
    }
}

TEST(StrictJson, QuotedUsesStandardEscapes) {
    EXPECT_EQ(quoted("a\"b\\c\td\x01\xC3\xA9"), "\"a\\\"b\\\\c\\td\\u0001\xC3\xA9\"");
}

}  // namespace
}  // namespace cvsb::util::strict_json
