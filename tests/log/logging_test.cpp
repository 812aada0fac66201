#include "log/logging.hpp"

#include <atomic>
#include <cmath>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace cvsb::logging {
namespace {
using namespace std::chrono;

TEST(LogFilter, DefaultAndExplicitDirectives) {
    struct Case {
        const char* value;  // nullptr: unset
        Level level;
        const char* target;
        bool passes;
    };
    const Case cases[] = {
        // Unset: own DEBUG passes, a library's DEBUG does not, its INFO does.
        {nullptr, Level::Debug, "corvella_sonobridge", true},
        {nullptr, Level::Debug, "corvella_sonobridge::audio::capture", true},
        {nullptr, Level::Trace, "corvella_sonobridge", false},
        {nullptr, Level::Debug, "boost::asio", false},
        {nullptr, Level::Info, "boost::asio", true},
        // "warn" applies to every target, the program's own included.
        {"warn", Level::Info, "corvella_sonobridge", false},
        {"warn", Level::Warn, "corvella_sonobridge", true},
        {"warn", Level::Error, "pulse", true},
        // The longest matching target decides.
        {"debug,corvella_sonobridge::audio=warn", Level::Info, "corvella_sonobridge::audio::capture", false},
        {"debug,corvella_sonobridge::audio=warn", Level::Info, "corvella_sonobridge::rebind", true},
        {"corvella_sonobridge=info", Level::Info, "other", false},
        {"info,corvella_sonobridge=off", Level::Error, "corvella_sonobridge", false},
        {" warn , ,", Level::Warn, "x", true},
        // Any bad piece: the whole value is ignored and the default applies.
        {"warn,corvella_sonobridge=loud", Level::Debug, "corvella_sonobridge", true},
        {"warn,corvella_sonobridge=loud", Level::Info, "lib", true},
        {"=debug", Level::Debug, "corvella_sonobridge", true},
        {"\xff", Level::Debug, "corvella_sonobridge", true},
        // Empty: nothing passes at all.
        {"", Level::Error, "corvella_sonobridge", false},
    };
    for (const auto& c : cases) {
        auto f = parse_filter(c.value ? std::optional<std::string_view>(c.value) : std::nullopt);
        EXPECT_EQ(f.passes(c.level, c.target), c.passes)
            << "CVSB_LOG=" << (c.value ? c.value : "(unset)") << " level " << int(c.level) << " " << c.target;
    }
}

TEST(LogFormat, FloatsUseShortestRoundTripForm) {
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},       {1.0, "1.0"},         {-2.0, "-2.0"},         {0.5, "0.5"},
        {1e-5, "1e-5"},     {0.0001, "0.0001"},   {2.5e16, "2.5e16"},     {1e16, "1e16"},
        {123.25, "123.25"}, {9999999999999998.0, "9999999999999998.0"}, {0.1, "0.1"},
        {static_cast<double>(0.1f), "0.10000000149011612"},             {-1.5e-7, "-1.5e-7"},
        {1.0 / 0.0, "inf"}, {-1.0 / 0.0, "-inf"}, {std::nan(""), "NaN"}, {48000.0, "48000.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.text;
}

TEST(LogFormat, TimestampIsUtcWithMicroseconds) {
    auto t = sys_days{year{2026} / 12 / 13} + hours{18} + minutes{46} + seconds{5} + microseconds{123456};
    EXPECT_EQ(format_timestamp(t), "2026-12-13T18:46:05.123456Z");
    EXPECT_EQ(format_timestamp(sys_days{year{1970} / 1 / 1}), "1970-01-01T00:00:00.000000Z");
}

TEST(LogFormat, PlainLineHasEveryPartAndFieldKind) {
    std::atomic<std::size_t> width{0};
    auto t = sys_days{year{2026} / 12 / 13} + hours{18} + minutes{46} + seconds{5} + microseconds{123456};
    auto line = format_line({false, &width}, t, Level::Info, "main", "file logging active",
                            {display("log_file", "/home/me/.config/Corvella/Sonobridge/logs/helper.log"),
                             num("pid", 4242), text("version", "0.9.9"), num("ratio", 0.0f),
                             num("count", std::uint64_t{7}), flag("ok", false),
                             structural("names", structural_text_list({"a", "b\"c"})),
                             structural("pick", structural_some("3")), structural("none", structural_none())});
    EXPECT_EQ(line,
              "2026-12-13T18:46:05.123456Z  INFO main file logging active "
              "log_file=/home/me/.config/Corvella/Sonobridge/logs/helper.log pid=4242 version=\"0.9.9\" "
              "ratio=0.0 count=7 ok=false names=[\"a\", \"b\\\"c\"] pick=Some(3) none=None\n");
}

TEST(LogFormat, TextIsQuotedWhileDisplayKeepsQuotesButNoValueCanBreakTheLine) {
    std::atomic<std::size_t> width{0};
    auto t = sys_days{year{2026} / 1 / 1};
    auto fields_of = [&](std::initializer_list<Field> fields) {
        auto line = format_line({false, &width}, t, Level::Warn, "main", "m", fields);
        auto start = line.find(" m ") + 3;
        return line.substr(start);
    };
    EXPECT_EQ(fields_of({text("v", "\\\"y")}), "v=\"\\\\\\\"y\"\n");
    EXPECT_EQ(fields_of({display("v", "\\\"y")}), "v=\\\"y\n");
    EXPECT_EQ(fields_of({text("v", "a\nb\tc\r\x1b\x7f")}), "v=\"a\\nb\\tc\\r\\u{1b}\\u{7f}\"\n");
    EXPECT_EQ(fields_of({display("dev", "Mic\n2026-01-01T00:00:00.000000Z  WARN main forged")}),
              "dev=Mic\\n2026-01-01T00:00:00.000000Z  WARN main forged\n");
    EXPECT_EQ(fields_of({display("v", "caf\xc3\xa9 \xc2\x9b")}), "v=caf\xc3\xa9 \\u{9b}\n");
    // Nothing can turn the rest of the line around or hide in it; a stray byte is never written raw.
    EXPECT_EQ(fields_of({text("v", "a\u202Eb\u2066c"), display("w", "\xff\u200B")}),
              "v=\"a\\u{202e}b\\u{2066}c\" w=\\u{fffd}\\u{200b}\n");
}

TEST(LogFormat, ThreadColumnGrowsToTheWidestNameSeen) {
    std::atomic<std::size_t> width{0};
    auto t = sys_days{year{2026} / 1 / 1};
    auto thread_col = [&](std::string_view name) {
        auto line = format_line({false, &width}, t, Level::Debug, name, "x", {});
        return line.substr(34, line.size() - 34 - 3);  // after "...Z DEBUG ", before " x\n"
    };
    EXPECT_EQ(thread_col("main"), "main");
    EXPECT_EQ(thread_col("cvsb-rebind-watch"), "cvsb-rebind-watch");
    EXPECT_EQ(thread_col("main"), std::string(13, ' ') + "main");
    EXPECT_EQ(thread_col("cvsb-pipeline"), "    cvsb-pipeline");
    EXPECT_EQ(width.load(), 17u);
}

TEST(LogFormat, ColourMarksTimeLevelAndFieldNamesOnly) {
    std::atomic<std::size_t> width{0};
    auto t = sys_days{year{2026} / 1 / 1};
    auto line = format_line({true, &width}, t, Level::Warn, "main", "hello", {num("n", 3)});
    EXPECT_EQ(line,
              "\x1b[2m2026-01-01T00:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m main hello "
              "\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m3\n");
}

}  // namespace
}  // namespace cvsb::logging
