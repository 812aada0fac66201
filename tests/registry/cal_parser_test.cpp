#include "registry/cal_parser.hpp"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

#include "registry/config_dir.hpp"
#include "registry/registry_fixture.hpp"

namespace cvsb::registry {
namespace {

const std::string kTooFew =
    "OEM cal file has fewer than 2 valid data points (found {}). Check the file format — must be plain text with "
    "'freq dB' columns.";
std::string too_few(int n) {
    std::string s = kTooFew;
    return s.replace(s.find("{}"), 2, std::to_string(n));
}

std::vector<CalPoint> points_of(std::string_view text) {
    auto r = parse_cal_text(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : std::vector<CalPoint>{};
}

TEST(CalText, TakesDataLinesOnly) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::string text;
        std::vector<CalPoint> expected;
    };
    const Case cases[] = {
        {"vendor layout",
         "Sens Factor =-1.2dB, SERNO: 123\n\"Freq(Hz)\"\t\"dB\"\n* a star comment\n# a hash comment\n\n"
         "20 -0.5 12.3\n1000\t0.0\t-1\r\n  20000   1.5  \n",
         {{20, -0.5f}, {1000, 0}, {20000, 1.5f}}},
        {"skipped forms",
         "20,0.5\n30\n40 dB\nfreq 1\n0 1\n-5 1\nnan 1\n100 2\n200 abc\n300 3",
         {{100, 2}, {300, 3}}},
        {"number grammar",
         "+5. .5\n6 1e1\n7 -2.5E-1\n8 INF\n9 -Infinity\n1e1 +0\n1E+39 1",
         {{5, 0.5f}, {6, 10}, {7, -0.25f}, {8, inf}, {9, -inf}, {10, 0}, {inf, 1}}},
        {"not numbers", "0x10 1\n1_000 1\n. 1\n5e 1\ne5 1\n1.2.3 1\ninfinit 1\n2 3\n4 5", {{2, 3}, {4, 5}}},
        {"descending", "300 3\n200 2\n100 1", {{100, 1}, {200, 2}, {300, 3}}},
        {"one per 0.1 Hz cell", "1000.08 2\n1000.02 1\n1000.0 0\n1000.1 3\n1000.1 4",
         {{1000.0f, 0}, {1000.1f, 3}}},
        {"same frequency keeps the first line", "50 1\n50 2\n60 0", {{50, 1}, {60, 0}}},
        {"unicode white space", "\xC2\xA0" "100\xE3\x80\x80" "1\xE2\x80\xA8\n200 2", {{100, 1}, {200, 2}}},
        {"byte-order mark spoils the first line", "\xEF\xBB\xBF" "10 1\n20 2\n30 3", {{20, 2}, {30, 3}}},
        {"no final line feed", "10 1\n20 2", {{10, 1}, {20, 2}}},
    };
    for (const auto& c : cases) {
        auto got = points_of(c.text);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].freq_hz, c.expected[k].freq_hz) << c.name << " #" << k;
            EXPECT_EQ(got[k].db_offset, c.expected[k].db_offset) << c.name << " #" << k;
        }
    }
    // nan dB is a number; it is kept
    auto with_nan = points_of("10 nan\n20 0");
    ASSERT_EQ(with_nan.size(), 2u);
    EXPECT_TRUE(std::isnan(with_nan[0].db_offset));
    // Beyond the 32-bit range: infinite; below it: zero.
    auto extreme = points_of("10 1e39\n20 -1e39\n30 1e-50\n40 1e400");
    ASSERT_EQ(extreme.size(), 4u);
    EXPECT_EQ(extreme[0].db_offset, inf);
    EXPECT_EQ(extreme[1].db_offset, -inf);
    EXPECT_EQ(extreme[2].db_offset, 0.0f);
    EXPECT_EQ(extreme[3].db_offset, inf);
}

TEST(CalText, CountsUsablePointsBeforeThinning) {
    struct Case {
        std::string text;
        int found;
    };
    const Case cases[] = {
        {"", 0},
        {"\n\n# only comments\n", 0},
        {"100 1\n", 1},
        {"10 1\r20 2\r30 3\r", 1},  // a lone carriage return is no line break
    };
    for (const auto& c : cases) {
        auto r = parse_cal_text(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), too_few(c.found)) << c.text;
        EXPECT_EQ(r.error().chain().size(), 1u);
    }
    // Two lines in one cell pass the count and leave one point for the store to refuse.
    EXPECT_EQ(points_of("1000.02 1\n1000.08 2").size(), 1u);
}

class CalImportTest : public testing_support::TempConfig {
protected:
    void SetUp() override {
        TempConfig::SetUp();
        auto s = open_cal_store();
        ASSERT_TRUE(s.ok());
        store_ = *s;
    }
    std::filesystem::path source(const std::string& name, const std::string& text) {
        auto p = dir() / name;
        write(name, text);
        return p;
    }
    CalStore store_;
};

TEST_F(CalImportTest, TextFileBecomesAStoredCurveForTheKey) {
    auto r = import_cal_file(store_, "Mic: USB/2", source("vendor.txt", "title\n300 3 9\n100 1 9\n"));
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_EQ(r->channel, 0);
    EXPECT_EQ(r->device_uid, "Mic: USB/2");
    EXPECT_FALSE(r->vendor || r->product || r->serial);
    EXPECT_EQ(r->points, (std::vector<CalPoint>{{100, 1}, {300, 3}}));
    auto stored = load_cal_curve(store_, "Mic: USB/2");
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ(**stored, *r);

    // Importing again replaces the curve.
    ASSERT_TRUE(import_cal_file(store_, "Mic: USB/2", source("v2.cal", "10 0\n20 0\n")).ok());
    EXPECT_EQ((*load_cal_curve(store_, "Mic: USB/2"))->points, (std::vector<CalPoint>{{10, 0}, {20, 0}}));
}

TEST_F(CalImportTest, JsonFileKeepsItsOwnFields) {
    const std::string json =
        R"({"channel": 5, "points": [{"freq_hz": 20, "db_offset": 1}, {"freq_hz": 40, "db_offset": 2}],
            "device_uid": "another mic", "vendor": "V", "product": null})";
    for (const char* name : {"curve.json", "CURVE.JSON", "c.Json"}) {
        auto r = import_cal_file(store_, "key", source(name, json));
        ASSERT_TRUE(r.ok()) << name << ": " << r.error().chain_text();
        EXPECT_EQ(r->channel, 5);
        EXPECT_EQ(r->device_uid, "another mic");
        EXPECT_EQ(r->vendor, "V");
        EXPECT_EQ(**load_cal_curve(store_, "key"), *r);
    }
}

TEST_F(CalImportTest, KindComesFromTheExtensionAlone) {
    const std::string json = R"({"channel": 1, "points": [{"freq_hz": 20, "db_offset": 1}, {"freq_hz": 40, "db_offset": 2}]})";
    // Read as text, a JSON curve has no data lines.
    for (const char* name : {"c.json.txt", ".json", "c.frd", "noext", "c.json."}) {
        auto r = import_cal_file(store_, "k", source(name, json));
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().chain().back(), too_few(0)) << name;
    }
}

TEST_F(CalImportTest, FailuresStoreNothing) {
    struct Case {
        const char* name;
        std::string file;
        std::string text;
        std::string expected;  // the whole chain after the context naming the file
        const char* context = "failed to import cal file ";
    };
    const Case cases[] = {
        {"one data line", "a.txt", "100 1\n", too_few(1)},
        {"one cell", "b.txt", "1000.02 1\n1000.08 2\n",
         "cannot save invalid cal curve: cal curve needs at least 2 points to interpolate"},
        {"infinite value", "c.txt", "10 inf\n20 0\n", "cannot save invalid cal curve: cal point values must be finite"},
        {"infinite frequency", "d.txt", "10 0\n1e39 0\n",
         "cannot save invalid cal curve: cal point values must be finite"},
        {"not UTF-8", "e.txt", "10 0\n20 0 \xE9t\xE9\n", "stream did not contain valid UTF-8", "failed to read cal file "},
        {"bad JSON", "f.json", "{\"channel\": 0,\n \"points\": [}", "expected value at line 2 column 13"},
        {"JSON out of order", "g.json",
         R"({"channel": 0, "points": [{"freq_hz": 40, "db_offset": 1}, {"freq_hz": 20, "db_offset": 2}]})",
         "cannot save invalid cal curve: cal points must be strictly increasing in frequency"},
    };
    for (const auto& c : cases) {
        const auto path = source(c.file, c.text);
        auto r = import_cal_file(store_, "k", path);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().chain_text(), c.context + path.string() + ": " + c.expected) << c.name;
        EXPECT_FALSE(exists("calibrations/k.json")) << c.name;
    }
    auto missing = import_cal_file(store_, "k", dir() / "nope.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain_text(),
              "failed to read cal file " + (dir() / "nope.txt").string() + ": " + cvsb::testing::missing_file_text());
}

TEST_F(CalImportTest, OnlyRegularFilesOfAtMost4MiBAreRead) {
    const auto fifo = cvsb::testing::special_file(dir() / "pipe.txt");  // a read would wait forever
    ASSERT_FALSE(fifo.empty());
    const auto big = source("big.txt", "20 0\n40 0\n");
    std::filesystem::resize_file(big, kMaxStoredFileBytes + 1);
    const auto folder = dir() / "folder.cal";
    std::filesystem::create_directory(folder);
    const std::pair<std::filesystem::path, std::string> refused[] = {
        {fifo, fifo.string() + " is not a regular file"},
#if !defined(_WIN32)
        {"/dev/zero", "/dev/zero is not a regular file"},
#endif
        {folder, folder.string() + " is not a regular file"},
        {big, big.string() + " is larger than 4 MiB"},
    };
    for (const auto& [path, expected] : refused) {
        auto r = import_cal_file(store_, "k", path);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().chain_text(), expected);
    }
    EXPECT_FALSE(exists("calibrations/k.json"));

    // Exactly 4 MiB is read: two points and then white space.
    std::filesystem::resize_file(big, kMaxStoredFileBytes);
    {
        std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        f << std::string(kMaxStoredFileBytes - 10, ' ');
    }
    EXPECT_TRUE(import_cal_file(store_, "k", big).ok());
}

}  // namespace
}  // namespace cvsb::registry
