#include "util/json_reader.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cvsb::util::strict_json {
namespace {

TEST(StrictJson, IntegersMustBeExactAndInRange) {
    struct Case {
        std::string text;
        std::string expected;  // empty: reads, as `value`
        std::uint8_t value = 0;
    };
    const Case cases[] = {
        {"0", "", 0},
        {"255", "", 255},
        {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
        {"5.0", "invalid type: floating point `5.0`, expected u8 at line 1 column 3"},
        {"1e2", "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
        {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
        {"\"5\"", "invalid type: string \"5\", expected u8 at line 1 column 3"},
        {"null", "invalid type: null, expected u8 at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected u8 at line 1 column 4"},
        {"[5]", "invalid type: sequence, expected u8 at line 1 column 3"},
        {"{}", "invalid type: map, expected u8 at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v.ok()) << c.text;
        std::uint8_t out = 7;
        auto st = read_into(*v, out);
        EXPECT_EQ(st.ok() ? std::string() : st.error().message(), c.expected) << c.text;
        if (st.ok()) {
            EXPECT_EQ(out, c.value) << c.text;
        }
    }

    std::uint32_t u32 = 0;
    ASSERT_TRUE(read_into(*parse("4294967295"), u32).ok());
    EXPECT_EQ(u32, 4294967295u);
    EXPECT_EQ(read_into(*parse("4294967296"), u32).error().message(),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    std::int64_t i64 = 0;
    ASSERT_TRUE(read_into(*parse("-9223372036854775808"), i64).ok());
    EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(read_into(*parse("9223372036854775808"), i64).error().message(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    std::uint64_t u64 = 0;
    ASSERT_TRUE(read_into(*parse("18446744073709551615"), u64).ok());
    EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
    // Beyond 64 bits an integer literal is a float.
    EXPECT_EQ(parse("18446744073709551616")->number, NumberKind::Float);
}

TEST(StrictJson, FloatsRoundOnceToTheNearest32BitValue) {
    struct Case {
        std::string text;
        float expected;
    };
    const Case cases[] = {
        {"440", 440.0f},
        {"-3", -3.0f},
        {"0.1", 0.1f},
        {"1e-50", 0.0f},
        {"16777217", 16777216.0f},
        // Halfway between two floats only by the digits after the double's rounding.
        {"1.00000005960464477539062500001", 1.00000011920928955078125f},
        {"3.5e38", std::numeric_limits<float>::infinity()},
        {"-3.5e38", -std::numeric_limits<float>::infinity()},
    };
    for (const auto& c : cases) {
        float out = 0.0f;
        ASSERT_TRUE(read_into(*parse(c.text), out).ok()) << c.text;
        EXPECT_EQ(out, c.expected) << c.text;
    }
    float out = 0.0f;
    EXPECT_EQ(read_into(*parse("\"440\""), out).error().message(),
              "invalid type: string \"440\", expected f32 at line 1 column 5");
}

struct Rec {
    std::uint8_t channel = 0;
    std::vector<float> values;
    std::optional<std::string> note;
    bool flag = true;
    friend bool operator==(const Rec&, const Rec&) = default;
};

void PrintTo(const Rec& r, std::ostream* os) {
    *os << "{channel " << int{r.channel} << ", " << r.values.size() << " values, note "
        << (r.note ? *r.note : "none") << ", flag " << r.flag << "}";
}

// The flag may be left out, as a record table's defaulted member.
Field flag_field(Rec& r) {
    return custom_field("flag", Presence::Defaulted, [&r](const Value& v) { return read_into(v, r.flag); });
}

Status read_rec(const Value& v, Rec& r, Unknown unknown = Unknown::Ignore) {
    return read_object(v, "struct Rec",
                       {field("channel", r.channel), field("values", r.values), field("note", r.note),
                        flag_field(r)},
                       unknown);
}

TEST(StrictJson, RecordsReadMembersInTextOrder) {
    struct Case {
        std::string text;
        std::string expected;  // empty: reads, as `value`
        Rec value{};
    };
    const Case cases[] = {
        {R"({"values":[1],"channel":3})", "", {3, {1.0f}, std::nullopt, true}},
        {R"({"channel":3,"values":[],"note":null,"flag":false,"extra":{"x":[1]}})", "", {3, {}, std::nullopt, false}},
        {R"({"values":[]})", "missing field `channel` at line 1 column 13"},
        {R"({})", "missing field `channel` at line 1 column 2"},
        {R"({"channel":3})", "missing field `values` at line 1 column 13"},
        {R"({"channel":300,"values":"x"})", "invalid value: integer `300`, expected u8 at line 1 column 14"},
        {R"({"values":"x","channel":300})", "invalid type: string \"x\", expected a sequence at line 1 column 13"},
        {R"({"channel":1,"values":[1,"2"]})", "invalid type: string \"2\", expected f32 at line 1 column 28"},
        {R"({"channel":1,"values":[],"note":5})", "invalid type: integer `5`, expected a string at line 1 column 33"},
        {R"({"channel":1,"values":[],"flag":null})", "invalid type: null, expected a boolean at line 1 column 36"},
        {R"([1])", "invalid type: sequence, expected struct Rec at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v.ok()) << c.text;
        Rec r;
        auto st = read_rec(*v, r);
        EXPECT_EQ(st.ok() ? std::string() : st.error().message(), c.expected) << c.text;
        if (st.ok()) {
            EXPECT_EQ(r, c.value) << c.text;
        }
    }

    Rec r;
    ASSERT_TRUE(read_rec(*parse(R"({"channel":7,"values":[1.5,2],"note":"n","flag":false})"), r).ok());
    EXPECT_EQ(r.channel, 7);
    EXPECT_EQ(r.values, (std::vector<float>{1.5f, 2.0f}));
    EXPECT_EQ(r.note, "n");
    EXPECT_FALSE(r.flag);
}

TEST(StrictJson, RepeatedAndUnknownMembersWhenTheParserKeptThem) {
    ParseOptions keep{.refuse_duplicate_keys = false};
    Rec r;
    auto st = read_rec(*parse(R"({"channel":1,"values":[],"channel":2})", keep), r);
    EXPECT_EQ(st.error().message(), "duplicate field `channel` at line 1 column 34");
    // Repeated unknown members are nobody's business.
    EXPECT_TRUE(read_rec(*parse(R"({"x":1,"x":2,"channel":1,"values":[]})", keep), r).ok());

    st = read_rec(*parse(R"({"channel":1,"values":[],"bogus":1})"), r, Unknown::Refuse);
    EXPECT_EQ(st.error().message(),
              "unknown field `bogus`, expected one of `channel`, `values`, `note`, `flag` at line 1 column 32");
}

// The array form: fields in order; only defaulted ones may be left off, at the end.
TEST(StrictJson, RecordsAlsoReadFromTheirArrayForm) {
    struct Case {
        std::string text;
        std::string expected;  // empty: reads, as `value`
        Rec value{};
    };
    const Case cases[] = {
        {R"([3,[1],"n",false])", "", {3, {1.0f}, "n", false}},
        {R"([3,[1],null])", "", {3, {1.0f}, std::nullopt, true}},
        {R"({"channel":3,"values":[]})", "", {3, {}, std::nullopt, true}},
        {R"([3,[1]])", "invalid length 2, expected struct Rec with 4 elements at line 1 column 7"},
        {R"([])", "invalid length 0, expected struct Rec with 4 elements at line 1 column 2"},
        {R"([3,[1],null,true,5])", "invalid length 5, expected 4 elements in sequence at line 1 column 19"},
        {R"([300])", "invalid value: integer `300`, expected u8 at line 1 column 4"},
        {R"("x")", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
    };
    for (const auto& c : cases) {
        Rec r;
        const Field fields[] = {field("channel", r.channel), field("values", r.values), field("note", r.note),
                                flag_field(r)};
        auto st = read_record(*parse(c.text), "Rec", fields);
        EXPECT_EQ(st.ok() ? std::string() : st.error().message(), c.expected) << c.text;
        if (st.ok()) {
            EXPECT_EQ(r, c.value) << c.text;
        }
    }
}

TEST(StrictJson, VariantAndLengthTexts) {
    const std::string_view two[] = {"hybrid_light", "synthesized_average"};
    EXPECT_EQ(unknown_variant("x", two, Pos{1, 3}).message(),
              "unknown variant `x`, expected `hybrid_light` or `synthesized_average` at line 1 column 3");
    const std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(unknown_variant("Hello", three, Pos{2, 1}).message(),
              "unknown variant `Hello`, expected one of `a`, `b`, `c` at line 2 column 1");
    EXPECT_EQ(invalid_length(1, "struct Hello with 2 elements", Pos{1, 9}).message(),
              "invalid length 1, expected struct Hello with 2 elements at line 1 column 9");
}

}  // namespace
}  // namespace cvsb::util::strict_json
