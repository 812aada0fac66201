/*
 * Exercises the device selection file. load_device_selection always yields a version 4 record: it
 * turns an older single list into an array named Default and folds array names that differ only in
 * case. When the text fails to parse, it falls back to an empty auto-mode record and logs a
 * warning. persist_device_selection writes a fixed key order that parse_device_selection reads
 * back unchanged. The save, switch, delete and list calls match names ignoring case. A refused
 * save or switch leaves the file byte for byte as it was.
 */
#include "registry/device_prefs.hpp"

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "registry/registry_fixture.hpp"
#include "support/json_text.hpp"

namespace cvsb::registry {
namespace {

using testing_support::TempConfig;
using Members = std::vector<ArrayMember>;

class DevicePrefs : public TempConfig {
protected:
    // The file the path-taking calls use. The calls without a path reach the same file, as the
    // reads of device_selection.json after them show.
    std::filesystem::path path() const { return file("device_selection.json"); }
};

// A member given by name only, with no mic_id or channel.
ArrayMember named(std::string name) { return ArrayMember{std::move(name), std::nullopt, std::nullopt}; }

TEST_F(DevicePrefs, LoadNormalisesOlderFormsAndCaseVariants) {
    struct Case {
        const char* what;
        const char* text;
        std::optional<std::string> active;
        std::map<std::string, Members> arrays;
    };
    // The three spellings of living fold onto "LIVING", the first in byte order. Its members come
    // from the variant the active name matches exactly, otherwise from that first variant, and the
    // active name takes the kept spelling. A bare string and an object with a name are both
    // members. Null fields read as absent and unknown keys are skipped. A repeated array name
    // keeps its later list.
    const Case cases[] = {
        {"older single list", R"({"version": 1, "device_names": ["Mic A", "Mic B"]})", "Default",
         {{"Default", {named("Mic A"), named("Mic B")}}}},
        {"older list beside arrays is dropped",
         R"({"version": 3, "device_names": ["Mic A"], "active": null, "arrays": {"Car": ["X"]}})", std::nullopt,
         {{"Car", {named("X")}}}},
        {"case variants keep the first spelling and the active members",
         R"({"version": 4, "active": "living", "arrays": {"Living": ["a"], "living": ["b"], "LIVING": ["c"]}})",
         "LIVING", {{"LIVING", {named("b")}}}},
        {"case variants without an active array",
         R"({"version": 4, "arrays": {"Living": ["a"], "living": ["b"], "LIVING": ["c"]}})", std::nullopt,
         {{"LIVING", {named("c")}}}},
        {"active resolved ignoring case", R"({"version": 4, "active": "STUDIO", "arrays": {"Studio": []}})",
         "Studio", {{"Studio", {}}}},
        {"active naming no array", R"({"version": 4, "active": "Gone", "arrays": {"Studio": []}})", std::nullopt,
         {{"Studio", {}}}},
        {"both member forms, nulls and unknown keys",
         R"({"version": 4, "extra": [1], "active": "A", "arrays": {"A": ["Bare",
             {"name": "Full", "mic_id": "mic-1", "channel": 65535, "note": {}},
             {"name": "Nulls", "mic_id": null, "channel": null}]}})",
         "A",
         {{"A", {named("Bare"), ArrayMember{"Full", "mic-1", 65535}, named("Nulls")}}}},
        {"a repeated array name keeps the later list",
         R"({"version": 4, "active": null, "arrays": {"A": ["x"], "A": ["y"]}})", std::nullopt,
         {{"A", {named("y")}}}},
    };
    for (const auto& c : cases) {
        write("device_selection.json", c.text);
        auto loaded = load_device_selection(path());
        // Whatever was read, the result is version 4 with the older device_names list emptied.
        EXPECT_EQ(loaded.version, 4u) << c.what;
        EXPECT_TRUE(loaded.device_names.empty()) << c.what;
        EXPECT_EQ(loaded.active, c.active) << c.what;
        EXPECT_EQ(loaded.arrays, c.arrays) << c.what;
    }
}

TEST_F(DevicePrefs, UnparsableFileReadsAsAutoModeWithAWarning) {
    // Each text is refused as a whole. The causes are: a channel of 70000 or -1, or one written as
    // 1.0 or 1e1; a member that is neither a string nor an object with a name; a key repeated
    // inside one object; a missing, negative or too large version; a non-string active; null
    // arrays; trailing text; a top-level array; and empty text.
    const char* cases[] = {
        R"({"version": 4, "arrays": {"A": [{"name": "X", "channel": 70000}]}})",
        R"({"version": 4, "arrays": {"A": [{"name": "X", "channel": -1}]}})",
        R"({"version": 4, "arrays": {"A": [{"name": "X", "channel": 1.0}]}})",
        R"({"version": 4, "arrays": {"A": [{"name": "X", "channel": 1e1}]}})",
        R"({"version": 4, "arrays": {"A": [5]}})",
        R"({"version": 4, "arrays": {"A": [["X"]]}})",
        R"({"version": 4, "arrays": {"A": [{"mic_id": "m"}]}})",
        R"({"version": 4, "arrays": {"A": [{"name": "X", "name": "Y"}]}})",
        R"({"version": 4, "version": 4})",
        R"({"version": 4, "extra": 1, "extra": 2})",
        R"({"active": "A", "arrays": {}})",
        R"({"version": -1})",
        R"({"version": 4294967296})",
        R"({"version": 4, "active": 3})",
        R"({"version": 4, "arrays": null})",
        R"({"version": 4} x)",
        R"([4, null, {}])",
        "",
    };
    for (const char* text : cases) {
        write("device_selection.json", text);
        cvsb::logging::start_capture();
        auto loaded = load_device_selection(path());
        std::string log = cvsb::logging::end_capture();
        // A refusal falls back to the empty auto-mode record, never to a partly read one.
        EXPECT_EQ(loaded, (DeviceSelectionFile{4, {}, std::nullopt, {}})) << text;
        EXPECT_NE(log.find("device selection file unreadable — using auto mode"), std::string::npos) << text;
        EXPECT_EQ(active_array_members(load_device_selection(path())), std::nullopt) << text;
    }
}

TEST_F(DevicePrefs, WarningNamesTheMemberForms) {
    write("device_selection.json", "{\"version\": 4,\n \"arrays\": {\"A\": [7]}}");
    cvsb::logging::start_capture();
    load_device_selection(path());
    std::string log = cvsb::logging::end_capture();
    // The warning carries the parser's type and position, here for the member on the second line.
    EXPECT_NE(log.find("RawMember at line 2 column"), std::string::npos) << log;
}

// A missing file is a normal first start, so it reads as auto mode without a warning, and listing
// shows no arrays.
TEST_F(DevicePrefs, MissingFileIsAutoModeWithoutAWarning) {
    cvsb::logging::start_capture();
    auto loaded = load_device_selection(path());
    EXPECT_EQ(cvsb::logging::end_capture(), "");
    EXPECT_EQ(loaded, (DeviceSelectionFile{4, {}, std::nullopt, {}}));
    EXPECT_EQ(active_array_members(load_saved_selection()), std::nullopt);
    auto listed = list_saved_arrays();
    EXPECT_TRUE(listed.names.empty());
    EXPECT_EQ(listed.active, std::nullopt);
}

TEST_F(DevicePrefs, OlderFormIsWrittenInTheNewFormByTheNextWrite) {
    write("device_selection.json", R"({"version": 1, "device_names": ["Mic A", "Mic \"B\"\u0001"]})");
    // Switching to "default" matches the converted "Default" array ignoring case and writes the
    // whole file in the new form. The escaped quote and control character survive the round trip.
    ASSERT_TRUE(set_active_array("default").ok());
    EXPECT_TRUE(testing::same_json(read("device_selection.json"), R"({"version": 4, "active": "Default", "arrays": {
        "Default": [
            {"name": "Mic A"},
            {"name": "Mic \"B\"\u0001"}
        ]
    }})"));
}

TEST_F(DevicePrefs, PersistWritesKeysInOrderAndOmitsAbsentOnes) {
    DeviceSelectionFile f;
    f.version = 4;
    f.device_names = {"legacy"};
    f.arrays["Zed"] = {};
    f.arrays["Äpfel"] = {ArrayMember{"Mikrofon", "mic-0a", 2}};
    f.arrays["B"] = {ArrayMember{"One", std::nullopt, 0}, ArrayMember{"Two", "mic-ff", std::nullopt}};
    ASSERT_TRUE(persist_device_selection(path(), f).ok());
    // Keys come in the order version, device_names, active, arrays. Arrays are in byte order, so
    // "Äpfel" follows "Zed". Absent mic_id and channel are left out. Indents are two spaces and
    // there is no final line end.
    const std::string expected =
        "{\n"
        "  \"version\": 4,\n"
        "  \"device_names\": [\n"
        "    \"legacy\"\n"
        "  ],\n"
        "  \"active\": null,\n"
        "  \"arrays\": {\n"
        "    \"B\": [\n"
        "      {\n"
        "        \"name\": \"One\",\n"
        "        \"channel\": 0\n"
        "      },\n"
        "      {\n"
        "        \"name\": \"Two\",\n"
        "        \"mic_id\": \"mic-ff\"\n"
        "      }\n"
        "    ],\n"
        "    \"Zed\": [],\n"
        "    \"Äpfel\": [\n"
        "      {\n"
        "        \"name\": \"Mikrofon\",\n"
        "        \"mic_id\": \"mic-0a\",\n"
        "        \"channel\": 2\n"
        "      }\n"
        "    ]\n"
        "  }\n"
        "}";
    EXPECT_EQ(read("device_selection.json"), expected);
    // What is written reads back unchanged.
    auto parsed = parse_device_selection(expected);
    ASSERT_TRUE(parsed.ok()) << parsed.error().chain_text();
    EXPECT_EQ(*parsed, f);
}

TEST_F(DevicePrefs, SaveTrimsTheNameAndReusesAnExistingSpelling) {
    const Members first{ArrayMember{"Mic A", "mic-a", std::nullopt}};
    const Members second{ArrayMember{"Mic B", std::nullopt, 1}, named("Mic C")};
    auto saved = save_named_array("studio", first);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->name, "studio");

    // The padded name is trimmed and matched ignoring case to the saved "studio", whose spelling
    // is kept. The save replaces its members and makes it the active array.
    saved = save_named_array_at(path(), "  Studio  ", second);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->name, "studio");
    EXPECT_EQ(active_array_members(load_device_selection(path())), second);
    auto listed = list_saved_arrays();
    EXPECT_EQ(listed.names, std::vector<std::string>{"studio"});
    EXPECT_EQ(listed.active, "studio");

    // Unicode white space is trimmed too.
    saved = save_named_array("\u00a0Car\u3000", first);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->name, "Car");

    const std::string before = read("device_selection.json");
    // Empty and blank names, Unicode white space included, are refused, and the file stays byte
    // for byte the same.
    for (const char* blank : {"", "   ", "\t\u2003"}) {
        auto refused = save_named_array(blank, first);
        ASSERT_FALSE(refused.ok()) << blank;
        EXPECT_EQ(refused.error().message(), "array name must not be empty");
    }
    EXPECT_EQ(read("device_selection.json"), before);
}

TEST_F(DevicePrefs, SwitchMatchesIgnoringCaseAndRefusesUnknownNames) {
    ASSERT_TRUE(save_named_array("studio", {named("X")}).ok());
    ASSERT_TRUE(save_named_array("Car", {named("Y")}).ok());
    ASSERT_TRUE(set_active_array("STUDIO").ok());
    EXPECT_EQ(list_saved_arrays().active, "studio");

    const std::string before = read("device_selection.json");
    // The refusal quotes the name with its quote and line break escaped, and the file is left
    // untouched.
    auto refused = set_active_array("Bo\"at\n");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "no saved array named \"Bo\\\"at\\n\"");
    EXPECT_EQ(read("device_selection.json"), before);
    // The name is not trimmed.
    EXPECT_FALSE(set_active_array(" Car").ok());

    // Passing no name clears the active mark, which gives auto mode.
    ASSERT_TRUE(set_active_array(std::nullopt).ok());
    EXPECT_EQ(list_saved_arrays().active, std::nullopt);
    EXPECT_EQ(active_array_members(load_saved_selection()), std::nullopt);
}

TEST_F(DevicePrefs, DeleteRemovesEveryCaseVariantAndAnActiveMarkOnIt) {
    ASSERT_TRUE(save_named_array("studio", {named("X")}).ok());
    ASSERT_TRUE(save_named_array("Car", {named("Y")}).ok());
    // The returned name is the one asked for, not the stored spelling. "Car" was saved last and so
    // is active; it keeps its mark.
    auto deleted = delete_saved_array("STUDIO");
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(deleted->name, "STUDIO");
    EXPECT_EQ(list_saved_arrays().names, std::vector<std::string>{"Car"});
    EXPECT_EQ(list_saved_arrays().active, "Car");  // another array's mark stays

    // Deleting the active array clears the mark as well.
    ASSERT_TRUE(delete_saved_array("car").ok());
    EXPECT_TRUE(list_saved_arrays().names.empty());
    EXPECT_EQ(list_saved_arrays().active, std::nullopt);
}

TEST_F(DevicePrefs, ActiveArrayWithoutMembersGivesAutoMode) {
    auto saved = save_named_array("Empty", {});
    ASSERT_TRUE(saved.ok());
    // An active array with no members still shows as active in the list but yields no members, so
    // callers fall back to auto mode.
    EXPECT_EQ(active_array_members(load_saved_selection()), std::nullopt);
    EXPECT_EQ(list_saved_arrays().active, "Empty");
}

TEST_F(DevicePrefs, BadFileIsKeptAsUnreadableWhenTheNextSaveReplacesIt) {
    const std::string bad = R"({"version": 4, "active": "Old", "arrays": {"Old": [{"name": "X", "channel": 70000}]}})";
    write("device_selection.json", bad);
    cvsb::logging::start_capture();
    auto saved = save_named_array("New", {named("Mic")});
    cvsb::logging::end_capture();
    ASSERT_TRUE(saved.ok());
    // The file that failed to parse is copied aside before it is replaced. Its "Old" array is not
    // carried into the new file.
    EXPECT_EQ(read("device_selection.json.unreadable"), bad);
    EXPECT_TRUE(testing::same_json(read("device_selection.json"), R"({"version": 4, "active": "New", "arrays": {
        "New": [
            {"name": "Mic"}
        ]
    }})"));
    // A healthy file is replaced without a copy.
    std::filesystem::remove(file("device_selection.json.unreadable"));
    // This save reads a valid file, so no copy is made.
    ASSERT_TRUE(save_named_array("Other", {}).ok());
    EXPECT_FALSE(exists("device_selection.json.unreadable"));
}

TEST_F(DevicePrefs, WriteFailureNamesThePath) {
    auto target = dir() / "missing" / "device_selection.json";
    // A missing parent folder makes the write fail. The error names the target and keeps at least
    // one underlying cause.
    auto st = persist_device_selection(target, DeviceSelectionFile{});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "persist device selection to " + target.string());
    EXPECT_GE(st.error().chain().size(), 2u);
}

}  // namespace
}  // namespace cvsb::registry
