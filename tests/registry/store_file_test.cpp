#include "registry/store_file.hpp"

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "registry/device_prefs.hpp"
#include "registry/mic_identity.hpp"
#include "registry/mic_labels.hpp"
#include "registry/portal_settings.hpp"
#include "registry/registry_fixture.hpp"

namespace cvsb::registry {
namespace {

using testing_support::TempConfig;

class StoreFile : public TempConfig {
protected:
    // The store's text parses when it reads "ok".
    Result<std::optional<std::filesystem::path>> write_over(const std::string& name, const std::string& bytes) {
        return write_store_file(file(name), bytes, [](std::string_view old) { return old == "ok"; }, "persist x to ");
    }
};

TEST_F(StoreFile, WritesKeepADamagedFileAndLeaveAnUnreadableOneAlone) {
    // No file, or one that parses: written, no copy.
    auto fresh = write_over("s.json", "ok");
    ASSERT_TRUE(fresh.ok());
    EXPECT_FALSE(*fresh);
    ASSERT_TRUE(write_over("s.json", "new").ok());
    EXPECT_FALSE(exists("s.json.unreadable"));

    // Damaged content is kept beside the store before the store is replaced.
    auto kept = write_over("s.json", "ok");
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, file("s.json.unreadable"));
    EXPECT_EQ(read("s.json.unreadable"), "new");
    EXPECT_EQ(read("s.json"), "ok");

    // When the copy cannot be made, nothing is written.
    write("s.json", "bad");
    std::filesystem::remove(file("s.json.unreadable"));
    std::filesystem::create_directory(file("s.json.unreadable"));
    std::filesystem::create_directory(file("s.json.unreadable") / "x");
    auto no_copy = write_over("s.json", "ok");
    ASSERT_FALSE(no_copy.ok());
    EXPECT_EQ(no_copy.error().message(), "persist x to " + file("s.json").string());
    EXPECT_EQ(no_copy.error().chain()[1], "keep a copy of the unreadable file at " + file("s.json.unreadable").string());
    EXPECT_EQ(read("s.json"), "bad");

    // A store that exists but cannot be read has no copy to keep: it is left alone.
    std::filesystem::create_directory(file("d.json"));
    auto refused = write_over("d.json", "ok");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "persist x to " + file("d.json").string());
    EXPECT_TRUE(refused.error().chain()[1].starts_with("cannot read " + file("d.json").string() + " ("));
    EXPECT_TRUE(refused.error().chain()[1].ends_with("); it was left as it is"));
    EXPECT_TRUE(std::filesystem::is_directory(file("d.json")));
}

// A folder in a store's place is no silent empty store: each store's load names it.
TEST_F(StoreFile, AFolderInAStoresPlaceIsLoggedByEveryStore) {
    struct Case {
        const char* name;
        const char* warning;
        std::function<bool(const std::filesystem::path&)> loads_empty;
    };
    const Case cases[] = {
        {"device_selection.json", "device selection file unreadable — using auto mode",
         [](const std::filesystem::path& p) { return load_device_selection(p).arrays.empty(); }},
        {"mic_labels.json", "mic label file unreadable — continuing with no labels",
         [](const std::filesystem::path& p) { return load_label_file(p) == LabelFile{}; }},
        {"mic_identity.json", "mic identity file unreadable — continuing with every channel unbound",
         [](const std::filesystem::path& p) { return load_identity_file(p) == IdentityFile{}; }},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directory(file(c.name));
        logging::start_capture();
        EXPECT_TRUE(c.loads_empty(file(c.name))) << c.name;
        const std::string log = logging::end_capture();
        EXPECT_NE(log.find(std::string(c.warning) + " path=" + file(c.name).string() + " error="), std::string::npos)
            << log;
        // A missing file is simply empty, without a word.
        std::filesystem::remove(file(c.name));
        logging::start_capture();
        EXPECT_TRUE(c.loads_empty(file(c.name))) << c.name;
        EXPECT_EQ(logging::end_capture(), "") << c.name;
    }
}

// Every store and the portal's settings are read with the calibration files'
// cap. A file over it is refused by its size with a WARN, left as it is and
// never copied; one at the cap is read, and a damaged one is kept beside the
// store as always.
TEST_F(StoreFile, AFileOverTheCapIsRefusedAndLeftAloneOneAtTheCapIsRead) {
    const std::string over = " error=larger than 4 MiB";
    struct Case {
        const char* name;
        const char* warning;
        // Loads and then saves the store: what the load gave, then the save's outcome.
        std::function<std::string(const std::filesystem::path&)> load_and_save;
    };
    const Case cases[] = {
        {"device_selection.json", "device selection file unreadable — using auto mode",
         [](const std::filesystem::path& p) {
             std::string out = load_device_selection(p).arrays.empty() ? "empty" : "loaded";
             auto saved = persist_device_selection(p, DeviceSelectionFile{});
             return out + "; " + (saved.ok() ? "saved" : saved.error().chain_text());
         }},
        {"mic_labels.json", "mic label file unreadable — continuing with no labels",
         [](const std::filesystem::path& p) {
             std::string out = load_label_file(p) == LabelFile{} ? "empty" : "loaded";
             auto saved = write_label_file(p, LabelFile{});
             return out + "; " + (saved.ok() ? "saved" : saved.error().chain_text());
         }},
        {"mic_identity.json", "mic identity file unreadable — continuing with every channel unbound",
         [](const std::filesystem::path& p) {
             std::string out = load_identity_file(p) == IdentityFile{} ? "empty" : "loaded";
             auto no_ids = [] { return Result<std::array<std::uint8_t, 16>>(std::array<std::uint8_t, 16>{}); };
             auto ids = bind_mic_identities_with(p, {}, 7, no_ids);
             return out + "; " + (ids.persisted ? "saved" : "not saved");
         }},
        {"portal.json", "portal settings file unreadable — using the built-in portal settings",
         [](const std::filesystem::path& p) {
             auto settings = load_portal_settings(p.parent_path());
             return std::string(settings.ok() && settings->issuer == default_portal_settings().issuer ? "built-in"
                                                                                                       : "other");
         }},
    };
    for (const auto& c : cases) {
        const auto path = file(c.name);
        const auto copy = unreadable_copy_path(path);
        // One byte over, sparse where the file system allows.
        write(c.name, "{");
        std::filesystem::resize_file(path, kMaxStoredFileBytes + 1);
        logging::start_capture();
        const std::string refused = c.load_and_save(path);
        std::string log = logging::end_capture();
        EXPECT_NE(log.find(std::string(c.warning) + " path=" + path.string() + over), std::string::npos)
            << c.name << ": " << log;
        if (std::string(c.name) != "portal.json") {
            EXPECT_TRUE(refused.starts_with("empty; ")) << c.name << ": " << refused;
            EXPECT_NE((refused + log).find("cannot read " + path.string() + " (larger than 4 MiB); it was left as it is"),
                      std::string::npos)
                << c.name << ": " << refused << log;
        } else {
            EXPECT_EQ(refused, "built-in");
        }
        EXPECT_EQ(std::filesystem::file_size(path), kMaxStoredFileBytes + 1) << c.name;
        EXPECT_FALSE(std::filesystem::exists(copy)) << c.name << ": a file over the cap is never copied";

        // At the cap: read, found damaged, kept beside the store before it is replaced.
        std::filesystem::resize_file(path, kMaxStoredFileBytes);
        logging::start_capture();
        const std::string read_whole = c.load_and_save(path);
        log = logging::end_capture();
        EXPECT_EQ(log.find("larger than"), std::string::npos) << c.name << ": " << log;
        if (std::string(c.name) != "portal.json") {
            EXPECT_EQ(read_whole, "empty; saved") << c.name;
            ASSERT_TRUE(std::filesystem::exists(copy)) << c.name;
            EXPECT_EQ(std::filesystem::file_size(copy), kMaxStoredFileBytes) << c.name;
            std::filesystem::remove(copy);
        }
        std::filesystem::remove(path);
    }
}

// Names come from the OS and from typing: every store writes them with JSON's
// escapes, text outside ASCII as it is, and a byte that is no UTF-8 as U+FFFD.
TEST_F(StoreFile, EveryStoreWritesTextWithJsonEscapes) {
    const std::string name = "Mic \"A\"\\/\t\x01\x7f\u00e9\xff";
    const std::string as_json = R"("Mic \"A\"\\/\t\u0001)" "\x7f\u00e9\ufffd\"";

    LabelFile labels;
    labels.by_device_uid[name] = MicEntry{{name, std::nullopt, false}};
    labels.by_slot["#0"] = SlotEntry{{std::nullopt, name, true}, name};
    ASSERT_TRUE(write_label_file(file("mic_labels.json"), labels).ok());
    EXPECT_EQ(read("mic_labels.json"), "{\n  \"version\": 1,\n  \"by_device_uid\": {\n    " + as_json +
                                           ": {\n      \"label\": " + as_json +
                                           "\n    }\n  },\n  \"by_slot\": {\n    \"#0\": {\n      \"device_uid\": " +
                                           as_json + ",\n      \"reference\": true,\n      \"zone\": " + as_json +
                                           "\n    }\n  }\n}");

    IdentityFile ids;
    ids.mics[name] = MicRecord{name, name, {name}, 7, name};
    EXPECT_EQ(serialize_identity_file(ids), "{\n  \"version\": 1,\n  \"mics\": {\n    " + as_json +
                                                ": {\n      \"mic_id\": " + as_json + ",\n      \"label\": " + as_json +
                                                ",\n      \"os_name_history\": [\n        " + as_json +
                                                "\n      ],\n      \"last_seen\": 7,\n      \"preset_slot\": " + as_json +
                                                "\n    }\n  }\n}");

    const DeviceSelectionFile selection{4, {name}, name, {{name, {ArrayMember{name, name, 3}}}}};
    EXPECT_EQ(serialize_device_selection(selection),
              "{\n  \"version\": 4,\n  \"device_names\": [\n    " + as_json + "\n  ],\n  \"active\": " + as_json +
                  ",\n  \"arrays\": {\n    " + as_json + ": [\n      {\n        \"name\": " + as_json +
                  ",\n        \"mic_id\": " + as_json + ",\n        \"channel\": 3\n      }\n    ]\n  }\n}");
}

}  // namespace
}  // namespace cvsb::registry
