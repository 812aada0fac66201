#include "registry/cal_store.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "support/portable.hpp"

#include "log/logging.hpp"
#include "registry/registry_fixture.hpp"
#include "support/log_text.hpp"
#include "util/utf8.hpp"

namespace cvsb::registry {
namespace {

class CalStoreTest : public testing_support::TempConfig {
protected:
    CalStore open() {
        auto s = open_cal_store();
        EXPECT_TRUE(s.ok());
        return s.ok() ? *s : CalStore{};
    }
    static CalCurve sample() {
        CalCurve c;
        c.channel = 3;
        c.points = {{20.0f, 0.5f}, {1000.02f, -1.25f}, {20000.0f, 1e-7f}};
        c.device_uid = "Mic: \"USB\"/2 é";
        c.vendor = "Acme";
        return c;
    }
    std::string cal(const std::string& name) const { return read("calibrations/" + name); }
    void put_cal(const std::string& name, const std::string& text) const { write("calibrations/" + name, text); }
};

// A key that Windows takes as a file name keeps it as it is (files stored
// under these names are found again); every other key gets a name of its own,
// escaped, that no key taken as it is can have.
TEST(CalFilePath, KeysBecomeSafeFileNamesEachItsOwn) {
    const CalStore store{"/cal"};
    const std::string long_x = std::string(300, 'x');
    struct Case {
        std::string key;
        std::string file;
    };
    const Case cases[] = {
        // As they are.
        {"USB Mic", "USB Mic.json"},
        {"mic-0123456789abcdef0123456789abcdef", "mic-0123456789abcdef0123456789abcdef.json"},
        {"Micrófono USB «A» 校准", "Micrófono USB «A» 校准.json"},
        {"tab_here\x7f", "tab_here\x7f.json"},
        {"com10", "com10.json"},
        {"console", "console.json"},
        {"a. b", "a. b.json"},
        {".hidden", ".hidden.json"},
        {"_", "_.json"},
        {"a_b", "a_b.json"},
        {"100% Mic", "100% Mic.json"},
        {std::string(250, 'x'), std::string(250, 'x') + ".json"},
        // Escaped: what a name cannot hold, byte by byte.
        {"Mic: USB/2", "%Mic%3A USB%2F2.json"},
        {"a/b", "%a%2Fb.json"},
        {"a:b", "%a%3Ab.json"},
        {"q?<>\\|\"*", "%q%3F%3C%3E%5C%7C%22%2A.json"},
        {"tab\there", "%tab%09here.json"},
        {"c1\xC2\x85x", "%c1%C2%85x.json"},  // U+0085, a C1 control
        {"stray\xFF" "byte", "%stray%FFbyte.json"},
        {"CON", "%CON.json"},
        {"con.txt", "%con.txt.json"},
        {"Lpt1.log", "%Lpt1.log.json"},
        {"COM9", "%COM9.json"},
        {".", "%%2E.json"},
        {"..", "%%2E%2E.json"},
        {"...", "%%2E%2E%2E.json"},
        {"../../etc/passwd", "%..%2F..%2Fetc%2Fpasswd.json"},
        {"name. .", "%name%2E%20%2E.json"},
        {" ", "%%20.json"},
        {"   ", "%%20%20%20.json"},
        {"", "%.json"},
        {"%", "%%25.json"},
        {"%CON", "%%25CON.json"},
        {"%Mic%3A USB%2F2", "%%25Mic%253A USB%252F2.json"},
    };
    for (const auto& c : cases) {
        auto p = cal_file_path(store, c.key);
        EXPECT_EQ(p.parent_path(), store.dir) << c.key;
        EXPECT_EQ(p.filename().string(), c.file) << c.key;
    }
}

// Keys too long for a name keep their start, and a hash of the whole key tells
// them apart; no name is longer than 255 bytes or ends inside a character.
TEST(CalFilePath, LongKeysKeepTheirStartAndEachAName) {
    const CalStore store{"/cal"};
    std::string two_byte;
    for (int k = 0; k < 150; ++k) two_byte += "\xC3\xA9";
    const std::string keys[] = {std::string(300, 'x'), std::string(300, 'x') + "y", std::string(251, 'x'),
                                two_byte, std::string(249, 'x') + "\xE2\x82\xAC", std::string(240, '/')};
    std::set<std::string> names;
    for (const auto& key : keys) {
        const std::string name = cal_file_path(store, key).filename().string();
        EXPECT_LE(name.size(), 255u) << key;
        EXPECT_TRUE(util::utf8::is_valid(name)) << key;
        EXPECT_TRUE(name.starts_with("%")) << key;
        EXPECT_TRUE(name.ends_with(".json")) << key;
        EXPECT_TRUE(names.insert(name).second) << key << " shares " << name;
    }
    EXPECT_TRUE(cal_file_path(store, two_byte).filename().string().starts_with("%\xC3\xA9\xC3\xA9"));
}

TEST_F(CalStoreTest, OpenCreatesTheFolderEachTime) {
    auto store = open();
    EXPECT_EQ(store.dir, dir() / "calibrations");
    std::filesystem::remove_all(store.dir);
    open();
    EXPECT_TRUE(std::filesystem::is_directory(dir() / "calibrations"));
}

TEST_F(CalStoreTest, OpenFailsWithoutAFolderOrWhenItCannotBeMade) {
    write("calibrations", "a file in the way");
    auto blocked = open_cal_store();
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message(), "failed to create cal directory " + (dir() / "calibrations").string());
    EXPECT_EQ(blocked.error().chain().size(), 2u);

#if !defined(_WIN32)  // Linux names no folder without XDG_CONFIG_HOME or HOME
    const char* home = std::getenv("HOME");
    std::string saved_home = home ? home : "";
    cvsb::testing::set_env("XDG_CONFIG_HOME", "relative");
    cvsb::testing::unset_env("HOME");
    auto none = open_cal_store();
    if (home) cvsb::testing::set_env("HOME", saved_home.c_str());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "no OS-config directory available on this platform");
#endif
}

TEST_F(CalStoreTest, SavedFileHasTheExactBytesAndReadsBack) {
    auto store = open();
    ASSERT_TRUE(save_cal_curve(store, "Mic: USB/2", sample()).ok());
#if !defined(_WIN32)  // Windows keeps the file private through the profile's ACL
    EXPECT_EQ(std::filesystem::status(store.dir / "%Mic%3A USB%2F2.json").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    EXPECT_EQ(cal("%Mic%3A USB%2F2.json"),
              "{\n"
              "  \"channel\": 3,\n"
              "  \"points\": [\n"
              "    {\n"
              "      \"freq_hz\": 20.0,\n"
              "      \"db_offset\": 0.5\n"
              "    },\n"
              "    {\n"
              "      \"freq_hz\": 1000.02,\n"
              "      \"db_offset\": -1.25\n"
              "    },\n"
              "    {\n"
              "      \"freq_hz\": 20000.0,\n"
              "      \"db_offset\": 1e-7\n"
              "    }\n"
              "  ],\n"
              "  \"device_uid\": \"Mic: \\\"USB\\\"/2 é\",\n"
              "  \"vendor\": \"Acme\",\n"
              "  \"product\": null,\n"
              "  \"serial\": null\n"
              "}");
    auto back = load_cal_curve(store, "Mic: USB/2");
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, sample());

    // A second save replaces the whole file; no temporary file stays behind.
    CalCurve flat;
    flat.points = {{20, 0}, {20000, 0}};
    ASSERT_TRUE(save_cal_curve(store, "Mic: USB/2", flat).ok());
    auto again = load_cal_curve(store, "Mic: USB/2");
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ(**again, flat);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.dir), {}), 1);
}

// Devices without a mic id yet are stored by name: names that a file name
// cannot hold as they are each keep a curve of their own. (Names that differ in
// letter case alone share a file on Windows, whose file names ignore it.)
TEST_F(CalStoreTest, KeysThatNeedEscapingKeepTheirOwnCurves) {
    auto store = open();
    const std::vector<std::string> keys = {"CON", ".", "..", " ", "", "_", "a/b", "a:b", "a_b", "%", "%25"};
    for (std::size_t k = 0; k < keys.size(); ++k) {
        CalCurve curve = sample();
        curve.channel = static_cast<std::uint8_t>(k);
        ASSERT_TRUE(save_cal_curve(store, keys[k], curve).ok()) << keys[k];
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.dir), {}),
              static_cast<std::ptrdiff_t>(keys.size()));
    for (std::size_t k = 0; k < keys.size(); ++k) {
        auto back = load_cal_curve(store, keys[k]);
        ASSERT_TRUE(back.ok() && back->has_value()) << keys[k];
        EXPECT_EQ((*back)->channel, k) << "the curve of \"" << keys[k] << "\"";
    }
    ASSERT_TRUE(delete_cal_curve(store, ".").ok());
    EXPECT_FALSE(load_cal_curve(store, ".")->has_value());
    EXPECT_TRUE(load_cal_curve(store, "..")->has_value());
    EXPECT_TRUE(load_cal_curve(store, "_")->has_value());
}

// Files of earlier versions, named with "_" for what a name cannot hold, are
// still found for the key their curve names, and never for another key that
// shares that name.
TEST_F(CalStoreTest, FilesUnderTheirEarlierNamesAreFoundForTheirOwnKeyOnly) {
    auto store = open();
    const auto old_file = [&](const std::string& name, const std::string& uid, int channel) {
        CalCurve curve = sample();
        curve.channel = static_cast<std::uint8_t>(channel);
        curve.device_uid = uid;
        put_cal(name, cal_file_text(curve));
    };
    old_file("Line In_Mic#ch0.json", "Line In/Mic#ch0", 1);
    old_file("_.json", "CON", 2);
    old_file("a_b.json", "a:b", 3);

    auto line_in = load_cal_curve(store, "Line In/Mic#ch0");
    ASSERT_TRUE(line_in.ok() && line_in->has_value());
    EXPECT_EQ((*line_in)->channel, 1);
    EXPECT_TRUE(std::filesystem::exists(cal_file_path(store, "Line In/Mic#ch0")));
    EXPECT_FALSE(std::filesystem::exists(store.dir / "Line In_Mic#ch0.json"));
    // "." and ".." had the same earlier name as "CON": only "CON" takes it.
    EXPECT_FALSE(load_cal_curve(store, ".")->has_value());
    EXPECT_FALSE(load_cal_curve(store, "..")->has_value());
    EXPECT_EQ((*load_cal_curve(store, "CON"))->channel, 2);
    // "a_b" is a plain name: the file is its own, and "a/b" does not take it.
    EXPECT_FALSE(load_cal_curve(store, "a/b")->has_value());
    auto moved = migrate_cal_file(store, "a:b", "mic-ab");
    ASSERT_TRUE(moved.ok());
    EXPECT_TRUE(*moved);
    EXPECT_EQ((*load_cal_curve(store, "mic-ab"))->channel, 3);
}

TEST_F(CalStoreTest, TheLongestKeysAreStoredToo) {
    auto store = open();
    std::string two_byte;
    for (int k = 0; k < 150; ++k) two_byte += "\xC3\xA9";
    for (const std::string& key : {std::string(300, 'x'), two_byte}) {
        ASSERT_TRUE(save_cal_curve(store, key, sample()).ok()) << key.size();
        auto back = load_cal_curve(store, key);
        ASSERT_TRUE(back.ok() && back->has_value()) << key.size();
        EXPECT_EQ(**back, sample());
        auto moved = migrate_cal_file(store, key, "mic-long");
        ASSERT_TRUE(moved.ok());
        EXPECT_TRUE(*moved);
        EXPECT_TRUE(delete_cal_curve(store, "mic-long").ok());
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.dir), {}), 0);
}

TEST_F(CalStoreTest, SaveRefusesCurvesThatCouldNotBeReadBack) {
    auto store = open();
    ASSERT_TRUE(save_cal_curve(store, "k", sample()).ok());
    const std::string before = cal("k.json");
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<CalPoint> points;
        std::string expected;
    };
    const Case cases[] = {
        {{{100, 0}}, "cannot save invalid cal curve: cal curve needs at least 2 points to interpolate"},
        {{{100, 0}, {50, 0}}, "cannot save invalid cal curve: cal points must be strictly increasing in frequency"},
        {{{100, 0}, {200, inf}}, "cannot save invalid cal curve: cal point values must be finite"},
        {{{100, std::nanf("")}, {200, 0}}, "cannot save invalid cal curve: cal point values must be finite"},
        {{{100, 0}, {inf, 0}}, "cannot save invalid cal curve: cal point values must be finite"},
    };
    for (const auto& c : cases) {
        CalCurve curve = sample();
        curve.points = c.points;
        auto st = save_cal_curve(store, "k", curve);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().chain_text(), c.expected);
        EXPECT_EQ(cal("k.json"), before) << "the stored file must stay";
    }
    CalCurve bad_text = sample();
    bad_text.serial = std::string("\xFF");
    EXPECT_FALSE(save_cal_curve(store, "k", bad_text).ok());
    EXPECT_EQ(cal("k.json"), before);
}

TEST_F(CalStoreTest, SaveReportsWriteFailuresWithThePath) {
    auto store = open();
    std::filesystem::remove_all(store.dir);
    auto st = save_cal_curve(store, "k", sample());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "failed to write cal file " + (store.dir / "k.json").string());
    EXPECT_EQ(st.error().chain().size(), 2u);
}

TEST_F(CalStoreTest, LoadSortsFilesIntoCurveNothingOrError) {
    auto store = open();
    const std::string good_points = R"("points": [{"freq_hz": 20, "db_offset": 0}, {"freq_hz": 2e4, "db_offset": 1}])";
    struct Case {
        const char* name;
        std::string text;
        enum { Curve, Nothing, ParseError } outcome;
    };
    const Case cases[] = {
        {"minimal", "{\"channel\": 0, " + good_points + "}  \n", Case::Curve},
        {"extra keys anywhere",
         R"({"x": [1, {"y": null}], "channel": 1, "points": [{"freq_hz": 20, "db_offset": 0, "phase": 3},
            {"freq_hz": 30, "db_offset": 0}], "vendor": null})",
         Case::Curve},
        {"out of order", R"({"channel": 0, "points": [{"freq_hz": 30, "db_offset": 0}, {"freq_hz": 20, "db_offset": 0}]})",
         Case::Nothing},
        {"no points", R"({"channel": 0, "points": []})", Case::Nothing},
        {"no channel", "{" + good_points + "}", Case::ParseError},
        {"channel 256", "{\"channel\": 256, " + good_points + "}", Case::ParseError},
        {"channel 5.0", "{\"channel\": 5.0, " + good_points + "}", Case::ParseError},
        {"channel -1", "{\"channel\": -1, " + good_points + "}", Case::ParseError},
        {"points twice", "{\"channel\": 0, " + good_points + ", " + good_points + "}", Case::ParseError},
        {"string frequency", R"({"channel": 0, "points": [{"freq_hz": "20", "db_offset": 0}]})", Case::ParseError},
        {"vendor number", "{\"channel\": 0, " + good_points + ", \"vendor\": 3}", Case::ParseError},
        {"trailing text", "{\"channel\": 0, " + good_points + "} x", Case::ParseError},
        {"array", "[0, []]", Case::ParseError},
        // The portal's array form of a record is no file format.
        {"whole curve as an array", "[0, [{\"freq_hz\": 20, \"db_offset\": 0}, {\"freq_hz\": 30, \"db_offset\": 0}], null, null, null, null]",
         Case::ParseError},
        {"points as arrays", R"({"channel": 0, "points": [[20, 0], [30, 0]]})", Case::ParseError},
    };
    for (const auto& c : cases) {
        put_cal("k.json", c.text);
        auto r = load_cal_curve(store, "k");
        switch (c.outcome) {
            case Case::Curve:
                ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain_text();
                EXPECT_TRUE(r->has_value()) << c.name;
                break;
            case Case::Nothing:
                ASSERT_TRUE(r.ok()) << c.name;
                EXPECT_FALSE(r->has_value()) << c.name;
                break;
            case Case::ParseError:
                ASSERT_FALSE(r.ok()) << c.name;
                EXPECT_EQ(r.error().message(), "failed to parse cal file " + (store.dir / "k.json").string()) << c.name;
                ASSERT_EQ(r.error().chain().size(), 2u) << c.name;
                EXPECT_NE(r.error().chain()[1].find(" at line "), std::string::npos) << c.name;
                break;
        }
        EXPECT_TRUE(exists("calibrations/k.json")) << c.name << ": loading never removes a file";
    }

    put_cal("k.json", "{\"channel\": 0,\n  \"channel\": 1, " + good_points + "}");
    EXPECT_EQ(load_cal_curve(store, "k").error().chain()[1], "duplicate field `channel` at line 2 column 11");
}

TEST_F(CalStoreTest, LoadLogsAnInvalidCurveAndTreatsNullAsAbsent) {
    auto store = open();
    put_cal("k.json", R"({"channel": 0, "points": [{"freq_hz": 30, "db_offset": 0}, {"freq_hz": 20, "db_offset": 0}]})");
    cvsb::logging::start_capture();
    auto r = load_cal_curve(store, "k");
    std::string logged = cvsb::logging::end_capture();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_NE(logged.find("cal file invalid; ignoring"), std::string::npos) << logged;
    EXPECT_NE(logged.find("cal points must be strictly increasing in frequency"), std::string::npos) << logged;
    // The entry tells an invalid curve from no file, with the reason.
    auto entry = load_cal_entry(store, "k");
    ASSERT_TRUE(entry.ok());
    EXPECT_FALSE(entry->curve);
    EXPECT_EQ(entry->invalid, "cal points must be strictly increasing in frequency");
    auto nobody = load_cal_entry(store, "nobody");
    ASSERT_TRUE(nobody.ok());
    EXPECT_FALSE(nobody->curve || nobody->invalid);

    put_cal("k.json", R"({"channel": 9, "points": [{"freq_hz": 20, "db_offset": 0}, {"freq_hz": 30, "db_offset": 0}], "vendor": null, "device_uid": "d"})");
    auto c = load_cal_curve(store, "k");
    ASSERT_TRUE(c.ok() && c->has_value());
    EXPECT_FALSE((*c)->vendor.has_value());
    EXPECT_EQ((*c)->device_uid, "d");
    EXPECT_EQ((*c)->channel, 9);
}

TEST_F(CalStoreTest, LoadOfMissingOrUnreadableFiles) {
    auto store = open();
    auto none = load_cal_curve(store, "nobody");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    put_cal("k.json", "{\"channel\": 0, \"vendor\": \"\xFF\"}");
    auto bad = load_cal_curve(store, "k");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "failed to read cal file " + (store.dir / "k.json").string());

    std::filesystem::create_directory(store.dir / "dir.json");
    auto dir_file = load_cal_curve(store, "dir");
    ASSERT_FALSE(dir_file.ok());
    EXPECT_EQ(dir_file.error().message(), (store.dir / "dir.json").string() + " is not a regular file");
}

TEST_F(CalStoreTest, DeleteRemovesOnlyAnExistingFile) {
    auto store = open();
    EXPECT_TRUE(delete_cal_curve(store, "nobody").ok());
    ASSERT_TRUE(save_cal_curve(store, "k", sample()).ok());
    cvsb::logging::start_capture();
    EXPECT_TRUE(delete_cal_curve(store, "k").ok());
    std::string logged = cvsb::logging::end_capture();
    EXPECT_FALSE(exists("calibrations/k.json"));
    EXPECT_NE(logged.find("cal deleted"), std::string::npos);

    // Something that cannot be removed is reported with its path and the cause.
    std::filesystem::create_directories(store.dir / "busy.json" / "inside");
    auto st = delete_cal_curve(store, "busy");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "failed to delete cal file " + (store.dir / "busy.json").string());
    EXPECT_EQ(st.error().chain().size(), 2u);
    EXPECT_TRUE(exists("calibrations/busy.json/inside"));

#if !defined(_WIN32)  // a folder linked to itself; Windows (and Wine) make none without privileges
    // A path that cannot be examined may still hold the file: an error, not "absent".
    CalStore looped{store.dir / "loop"};
    std::filesystem::create_directory_symlink(looped.dir, looped.dir);
    auto unseen = delete_cal_curve(looped, "k");
    ASSERT_FALSE(unseen.ok());
    EXPECT_EQ(unseen.error().message(), "failed to delete cal file " + (looped.dir / "k.json").string());
#endif
}

TEST_F(CalStoreTest, EventsNameTheKeyTheFileAndTheCount) {
    cvsb::logging::start_capture();
    auto store = open();
    const std::string d = store.dir.string();
    ASSERT_TRUE(save_cal_curve(store, "Mic: A", sample()).ok());
    ASSERT_TRUE(load_cal_curve(store, "Mic: A").ok());
    ASSERT_TRUE(load_cal_curve(store, "nobody").ok());
    put_cal("bad.json", R"({"channel": 0, "points": [{"freq_hz": 0, "db_offset": 0}, {"freq_hz": 9, "db_offset": 0}]})");
    ASSERT_TRUE(load_cal_curve(store, "bad").ok());
    ASSERT_TRUE(migrate_cal_file(store, "Mic: A", "mic-1").ok());
    ASSERT_TRUE(delete_cal_curve(store, "mic-1").ok());
    const std::string log = cvsb::logging::end_capture();

    // Level, message and fields in call-site order; keys are quoted text, paths bare.
    struct Line {
        const char* level;
        std::string tail;
    };
    const Line lines[] = {
        {"INFO", "cal store opened path=" + d},
        {"DEBUG", "cal saved device=\"Mic: A\" path=" + (store.dir / "%Mic%3A A.json").string()},
        {"DEBUG", "cal loaded device=\"Mic: A\" points=3"},
        {"DEBUG", "no cal file (not calibrated yet) device=\"nobody\""},
        {"WARN", "cal file invalid; ignoring device=\"bad\" error=cal point frequencies must be positive path=" +
                     (store.dir / "bad.json").string()},
        {"INFO", "calibration migrated onto the stable mic id from=\"Mic: A\" to=\"mic-1\""},
        {"INFO", "cal deleted device=\"mic-1\""},
    };
    std::vector<std::string> tails;
    for (const auto& line : lines) tails.push_back(" " + line.tail + "\n");
    ASSERT_TRUE(testing::appear_in_order(log, tails));
    const auto places = testing::places_in_order(log, tails);
    for (std::size_t i = 0; i < places.size(); ++i) {
        const std::size_t start = log.rfind('\n', places[i]) + 1;  // npos + 1 == 0 on the first line
        EXPECT_NE(log.substr(start, places[i] - start).find(std::string(" ") + lines[i].level + " "), std::string::npos)
            << lines[i].tail;
    }
}

TEST_F(CalStoreTest, MigrateMovesOntoANewKeyOnly) {
    auto store = open();
    ASSERT_TRUE(save_cal_curve(store, "old", sample()).ok());
    const std::string old_bytes = cal("old.json");

    EXPECT_FALSE(*migrate_cal_file(store, "old", "old"));
    EXPECT_FALSE(*migrate_cal_file(store, "missing", "mic-1"));
    EXPECT_FALSE(exists("calibrations/mic-1.json"));

    auto moved = migrate_cal_file(store, "old", "mic-1");
    ASSERT_TRUE(moved.ok());
    EXPECT_TRUE(*moved);
    EXPECT_FALSE(exists("calibrations/old.json"));
    EXPECT_EQ(cal("mic-1.json"), old_bytes);

    // An existing target is never replaced.
    CalCurve other = sample();
    other.channel = 9;
    ASSERT_TRUE(save_cal_curve(store, "older", other).ok());
    EXPECT_FALSE(*migrate_cal_file(store, "older", "mic-1"));
    EXPECT_EQ(cal("mic-1.json"), old_bytes);
    EXPECT_TRUE(exists("calibrations/older.json"));
}

}  // namespace
}  // namespace cvsb::registry
