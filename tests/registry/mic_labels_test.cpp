/*
 * Checks the mic label store, which keeps labels per device uid in by_device_uid and per array
 * slot in by_slot, under keys of the form array#index. The pure functions are tested first:
 * resolving each channel's label, zone and listening-position mark, picking a saved device label,
 * finding slots that share a uid, pruning slot keys of deleted arrays, and moving a device entry
 * to slots. Then come the file format and the reader. Last comes edit_channel_label, which loads
 * mic_labels.json, applies one LabelEdit for channel k, prunes and rewrites the file. The fixture
 * saves an empty array Car first so edits have a saved-array list to prune against.
 */
#include "registry/mic_labels.hpp"

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "registry/device_prefs.hpp"
#include "registry/registry_fixture.hpp"

namespace cvsb::registry {
namespace {

using testing_support::TempConfig;
using Uids = std::vector<std::string>;
using Opt = std::optional<std::string>;

// Arguments go label, reference, zone, while the entry itself is built label, zone, reference.
MicEntry mic(Opt label, bool reference = false, Opt zone = std::nullopt) { return {{label, zone, reference}}; }
// Same field order as mic, followed by the uid the slot entry belongs to.
SlotEntry slot(std::string uid, Opt label, bool reference = false, Opt zone = std::nullopt) {
    return {{label, zone, reference}, std::move(uid)};
}
// Expected resolution result; unlike mic and slot, zone comes before reference here.
ChannelLabel lab(Opt label, Opt zone = std::nullopt, bool reference = false) { return {label, zone, reference}; }

class MicLabels : public TempConfig {
protected:
    void SetUp() override {
        TempConfig::SetUp();
        // The saved arrays the edits prune against.
        ASSERT_TRUE(save_named_array("Car", {}).ok());
    }
    void store(const LabelFile& labels) const { write("mic_labels.json", serialize_label_file(labels)); }
    // A parse failure fails the test with its error chain but still returns an empty file, so the
    // comparison can run.
    LabelFile stored() const {
        auto parsed = parse_label_file(read("mic_labels.json"));
        EXPECT_TRUE(parsed.ok()) << parsed.error().chain_text();
        return parsed.ok() ? *parsed : LabelFile{};
    }
};

TEST(ChannelLabels, Resolution) {
    struct Case {
        const char* what;
        LabelFile labels;
        Uids uids;
        Opt array;
        std::vector<ChannelLabel> expected;
    };
    // Worked expectations. An unshared uid takes its device entry over a slot entry. A uid on two
    // channels gets the device entry's label and zone on each but no mark, since one mark would
    // land on two channels, and it takes its slot entry where one exists. Slot keys match the
    // active array ignoring case, yet an exact key hides every case variant, even one naming
    // another uid. With no active array, only keys of the form #n apply.
    const Case cases[] = {
        {"the device entry wins for an unshared uid",
         {1, {{"U", mic("Front")}}, {{"Car#0", slot("U", std::nullopt, false, "Z")}}},
         {"U"},
         "Car",
         {lab("Front")}},
        {"a slot entry serves an unshared uid without a device entry",
         {1, {}, {{"Car#0", slot("U", "Left", true, "Z")}}},
         {"U"},
         "Car",
         {lab("Left", "Z", true)}},
        {"a shared uid takes the device entry without its listening position",
         {1, {{"U", mic("Front", true, "Z")}}, {}},
         {"U", "U"},
         "Car",
         {lab("Front", "Z"), lab("Front", "Z")}},
        {"a shared uid prefers its slot entry",
         {1, {{"U", mic("Front")}}, {{"Car#1", slot("U", "Right", true)}}},
         {"U", "U"},
         "Car",
         {lab("Front"), lab("Right", std::nullopt, true)}},
        {"a slot entry of another uid does not apply",
         {1, {}, {{"Car#0", slot("V", "Other")}}},
         {"U"},
         "Car",
         {lab(std::nullopt)}},
        {"slot keys match ignoring case",
         {1, {}, {{"Car#0", slot("U", "Left")}}},
         {"U", "U"},
         "car",
         {lab("Left"), lab(std::nullopt)}},
        {"an exact key hides a case variant, even for another uid",
         {1, {}, {{"Car#0", slot("U", "Left")}, {"car#0", slot("V", "Other")}}},
         {"U"},
         "car",
         {lab(std::nullopt)}},
        {"with no active array the keys read #n",
         {1, {}, {{"#1", slot("U", "B")}, {"Car#1", slot("U", "X")}}},
         {"U", "U"},
         std::nullopt,
         {lab(std::nullopt), lab("B")}},
    };
    // Each uid position is a channel index, and the array name supplies the slot key prefix.
    for (const auto& c : cases) EXPECT_EQ(resolve_channel_labels(c.labels, c.uids, c.array), c.expected) << c.what;
}

TEST(ChannelLabels, SavedDeviceLabel) {
    struct Case {
        const char* what;
        std::map<std::string, MicEntry> entries;
        Opt expected;
    };
    // For device USB Mic, its own entry with a label wins. An own entry without a label defers to
    // renumbered entries such as 2- USB Mic, which count only if they all agree. Names differing
    // in letter case or by a suffix are other devices.
    const Case cases[] = {
        {"the device's own entry", {{"USB Mic", mic("Desk")}, {"2- USB Mic", mic("Other")}}, "Desk"},
        {"an own entry without a name gives way to a renumbered one",
         {{"USB Mic", mic(std::nullopt, false, "Z")}, {"2- USB Mic", mic("Desk")}},
         "Desk"},
        {"renumbered entries that agree", {{"2- USB Mic", mic("Desk")}, {"3- USB Mic", mic("Desk")}}, "Desk"},
        {"renumbered entries that differ", {{"2- USB Mic", mic("Desk")}, {"3- USB Mic", mic("Door")}}, std::nullopt},
        {"another letter case is another device", {{"usb mic", mic("Desk")}}, std::nullopt},
        {"another device", {{"USB Mic B", mic("Desk")}}, std::nullopt},
        {"no entries", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saved_device_label(LabelFile{1, c.entries, {}}, "USB Mic"), c.expected) << c.what;
    }
}

TEST(ChannelLabels, SlotsSharingDevice) {
    const Uids uids{"A", "B", "A", "A"};
    // Returns the other indices holding the same uid as index k, in ascending order, with k itself
    // left out.
    EXPECT_EQ(slots_sharing_device(uids, 0), (std::vector<unsigned>{2, 3}));
    EXPECT_EQ(slots_sharing_device(uids, 3), (std::vector<unsigned>{0, 2}));
    // B appears once, so slot 1 shares with nobody; index 4 is past the end and also gives none.
    EXPECT_TRUE(slots_sharing_device(uids, 1).empty());
    EXPECT_TRUE(slots_sharing_device(uids, 4).empty());
}

TEST(ChannelLabels, PruneKeepsKeysOfSavedArraysAndOfNoArray) {
    LabelFile labels;
    for (const char* key : {"nohash", "#0", "Car#0", "CAR#1", "Old#0", "A#B#2", "Gone#B#1", "#"}) {
        labels.by_slot[key] = slot("U", "x");
    }
    // With saved arrays car and A#B, the array part is the text before the last #, matched
    // ignoring case, and keys with an empty array part survive. So nohash, Old#0 and Gone#B#1 go,
    // and 3 is returned.
    EXPECT_EQ(prune_orphan_slot_labels(labels, {"car", "A#B"}), 3u);
    std::vector<std::string> kept;
    for (const auto& [k, _] : labels.by_slot) kept.push_back(k);
    // Survivors come back in the map's byte order, where # sorts before uppercase letters.
    EXPECT_EQ(kept, (std::vector<std::string>{"#", "#0", "A#B#2", "CAR#1", "Car#0"}));
}

TEST(ChannelLabels, MoveDeviceLabelToSlots) {
    // E has no label, zone or mark; car#2 is another uid's entry at a case variant of Car#2.
    LabelFile labels{1, {{"U", mic("Front", true)}, {"E", mic(std::nullopt)}}, {{"car#2", slot("V", "Taken")}}};
    // U's entry lands only at Car#1, since the key car#2 already exists, and U is then removed
    // from by_device_uid.
    move_device_label_to_slots(labels, "U", "Car", {1, 2});
    // An empty device entry is dropped without creating Car#3.
    move_device_label_to_slots(labels, "E", "Car", {3});
    EXPECT_EQ(labels.by_device_uid.size(), 0u);
    EXPECT_EQ(labels.by_slot, (std::map<std::string, SlotEntry>{{"Car#1", slot("U", "Front", true)},
                                                               {"car#2", slot("V", "Taken")}}));
}

TEST_F(MicLabels, FileFormatIsExact) {
    // Version 7 is written out as 1.
    LabelFile labels{7,
                     {{"mic-b", mic(std::nullopt)}, {"mic-a", mic("Front \"L\"", true, "stage:main")}},
                     {{"Car#1", slot("mic-a", std::nullopt, false, "Z")}, {"#0", slot("u", std::nullopt)}}};
    ASSERT_TRUE(write_label_file(file("mic_labels.json"), labels).ok());
    // Keys are in byte order, empty fields are left out, reference is written only when true,
    // quotes inside a label are escaped, and device_uid comes first in slot entries.
    const std::string expected =
        "{\n"
        "  \"version\": 1,\n"
        "  \"by_device_uid\": {\n"
        "    \"mic-a\": {\n"
        "      \"label\": \"Front \\\"L\\\"\",\n"
        "      \"reference\": true,\n"
        "      \"zone\": \"stage:main\"\n"
        "    },\n"
        "    \"mic-b\": {}\n"
        "  },\n"
        "  \"by_slot\": {\n"
        "    \"#0\": {\n"
        "      \"device_uid\": \"u\"\n"
        "    },\n"
        "    \"Car#1\": {\n"
        "      \"device_uid\": \"mic-a\",\n"
        "      \"zone\": \"Z\"\n"
        "    }\n"
        "  }\n"
        "}";
    EXPECT_EQ(read("mic_labels.json"), expected);
    // The reader reports version 1, so the expected value is adjusted before comparing.
    labels.version = 1;
    EXPECT_EQ(load_mic_labels(), labels);
    ASSERT_TRUE(save_mic_labels(LabelFile{}).ok());
    // Saving an empty file still writes both maps as empty objects.
    EXPECT_EQ(read("mic_labels.json"), "{\n  \"version\": 1,\n  \"by_device_uid\": {},\n  \"by_slot\": {}\n}");
}

TEST_F(MicLabels, ReaderAcceptsOtherVersionsAndRefusesBadEntries) {
    // Unknown fields and a numeric device_uid inside a device entry are ignored, a null label
    // counts as none, and for the duplicate key U the later entry is kept.
    write("mic_labels.json", R"({"version": 3, "x": 1, "by_device_uid": {"U": {"device_uid": 5, "label": null,
        "reference": false, "zone": "z"}, "U": {"label": "later"}}, "by_slot": {"#0": {"device_uid": "U", "y": []}}})");
    EXPECT_EQ(load_mic_labels(), (LabelFile{1, {{"U", mic("later")}}, {{"#0", slot("U", std::nullopt)}}}));

    // Each is refused: a slot entry without device_uid, a reference that is null or a number, a
    // repeated field, a repeated top-level key, a missing version, and trailing content.
    const char* bad[] = {
        R"({"version": 1, "by_slot": {"Car#0": {"label": "x"}}})",
        R"({"version": 1, "by_device_uid": {"U": {"reference": null}}})",
        R"({"version": 1, "by_device_uid": {"U": {"reference": 1}}})",
        R"({"version": 1, "by_device_uid": {"U": {"label": "a", "label": "b"}}})",
        R"({"version": 1, "by_slot": {}, "by_slot": {}})",
        R"({"by_slot": {}})",
        R"({"version": 1} [])",
    };
    for (const char* text : bad) {
        write("mic_labels.json", text);
        cvsb::logging::start_capture();
        auto loaded = load_mic_labels();
        std::string log = cvsb::logging::end_capture();
        // A refused file loads as an empty LabelFile with a log line rather than as an error.
        EXPECT_EQ(loaded, LabelFile{}) << text;
        EXPECT_NE(log.find("mic label file unreadable — continuing with no labels"), std::string::npos) << text;
    }
}

TEST_F(MicLabels, EditsOfAnUnsharedUid) {
    struct Case {
        const char* what;
        LabelFile before;
        Uids uids;
        unsigned k;
        Opt array;
        LabelEdit edit;
        LabelFile after;
    };
    // Worked edits for a uid used by one channel. A zone edit starts from the resolved label
    // Front, replaces the zone and drops U's own Car#0 entry. With active array car, Car#0
    // supplies the base zone Z but stays, since its key is not the exact one. Clearing a label
    // that was the only field deletes U's entry. Marking channel 2 (D) clears every other mark:
    // A's entry and slot entry Car#5 go once they hold nothing, while B keeps its label.
    const Case cases[] = {
        {"a zone edit builds on the resolved label and drops the uid's slot entry",
         {1, {{"U", mic("Front")}}, {{"Car#0", slot("U", std::nullopt, false, "Z")}}},
         {"U"},
         0,
         "Car",
         LabelEdit::zone("Z2"),
         {1, {{"U", mic("Front", false, "Z2")}}, {}}},
        {"a slot entry of another uid stays",
         {1, {}, {{"Car#0", slot("V", "Other")}}},
         {"U"},
         0,
         "Car",
         LabelEdit::name("Left"),
         {1, {{"U", mic("Left")}}, {{"Car#0", slot("V", "Other")}}}},
        {"a case-variant slot entry is the base but is not removed",
         {1, {}, {{"Car#0", slot("U", "Old", false, "Z")}}},
         {"U"},
         0,
         "car",
         LabelEdit::name("New"),
         {1, {{"U", mic("New", false, "Z")}}, {{"Car#0", slot("U", "Old", false, "Z")}}}},
        {"clearing the only field removes the entry",
         {1, {{"U", mic("Front")}, {"V", mic("Back")}}, {}},
         {"U", "V"},
         0,
         "Car",
         LabelEdit::name(std::nullopt),
         {1, {{"V", mic("Back")}}, {}}},
        {"the listening position moves, emptied entries go",
         {1, {{"A", mic(std::nullopt, true)}, {"B", mic("Keep", true)}, {"C", mic("Mid")}},
          {{"Car#5", slot("X", std::nullopt, true)}}},
         {"A", "C", "D"},
         2,
         "Car",
         LabelEdit::listening_position(),
         {1, {{"B", mic("Keep")}, {"C", mic("Mid")}, {"D", mic(std::nullopt, true)}}, {}}},
    };
    for (const auto& c : cases) {
        store(c.before);
        // edit_channel_label reads the stored file itself; the case supplies only the channel
        // uids, index, active array and edit.
        auto st = edit_channel_label(c.uids, c.k, c.array, c.edit);
        ASSERT_TRUE(st.ok()) << c.what << ": " << st.error().chain_text();
        EXPECT_EQ(stored(), c.after) << c.what;
    }
}

TEST_F(MicLabels, EditOfASharedUidMovesTheDeviceEntryToTheOtherSlots) {
    // Before the edit, both channels show Front without the mark, as shared uids do.
    store({1, {{"U", mic("Front", true)}}, {}});
    EXPECT_EQ(resolve_channel_labels(load_mic_labels(), {"U", "U"}, "Car"),
              (std::vector<ChannelLabel>{lab("Front"), lab("Front")}));
    // Editing channel 0 of a shared uid turns the device entry into slot entries. Car#0 gets only
    // the new label, Car#1 takes Front with the mark, and by_device_uid is emptied.
    ASSERT_TRUE(edit_channel_label({"U", "U"}, 0, "Car", LabelEdit::name("Left")).ok());
    EXPECT_EQ(read("mic_labels.json"),
              "{\n"
              "  \"version\": 1,\n"
              "  \"by_device_uid\": {},\n"
              "  \"by_slot\": {\n"
              "    \"Car#0\": {\n"
              "      \"device_uid\": \"U\",\n"
              "      \"label\": \"Left\"\n"
              "    },\n"
              "    \"Car#1\": {\n"
              "      \"device_uid\": \"U\",\n"
              "      \"label\": \"Front\",\n"
              "      \"reference\": true\n"
              "    }\n"
              "  }\n"
              "}");
}

TEST_F(MicLabels, SharedUidEditsReplaceCaseVariantsAndKeepOneListeningPosition) {
    store({1, {}, {{"Car#0", slot("U", "Old", false, "Z")}, {"CAR#0", slot("V", "x")}}});
    // Both case variants are removed, and the result is stored under car#0, the key as the active
    // array spells it.
    ASSERT_TRUE(edit_channel_label({"U", "U"}, 0, "car", LabelEdit::name("New")).ok());
    // The first case variant in key order (CAR#0) is another uid's, so the edit starts from nothing.
    EXPECT_EQ(stored().by_slot, (std::map<std::string, SlotEntry>{{"car#0", slot("U", "New")}}));
    // Here the only variant is U's own, so its zone Z carries into the new entry.
    store({1, {}, {{"Car#0", slot("U", "Old", false, "Z")}}});
    ASSERT_TRUE(edit_channel_label({"U", "U"}, 0, "car", LabelEdit::name("New")).ok());
    EXPECT_EQ(stored().by_slot, (std::map<std::string, SlotEntry>{{"car#0", slot("U", "New", false, "Z")}}));

    // A uid-wide mark copied to two other slots would mark two channels.
    store({1, {{"U", mic("Front", true)}}, {}});
    // The edited slot keeps only the edit, Car#1 takes Front with the mark, and Car#2 takes Front
    // alone.
    ASSERT_TRUE(edit_channel_label({"U", "U", "U"}, 0, "Car", LabelEdit::zone("z")).ok());
    EXPECT_EQ(stored().by_slot, (std::map<std::string, SlotEntry>{{"Car#0", slot("U", std::nullopt, false, "z")},
                                                                 {"Car#1", slot("U", "Front", true)},
                                                                 {"Car#2", slot("U", "Front")}}));

    // Making a shared channel the listening position clears every other mark.
    store({1, {{"W", mic(std::nullopt, true)}}, {{"Car#1", slot("U", "B", true)}}});
    // W's device entry holds only a mark, so clearing it removes the entry; Car#1 loses its mark
    // but keeps label B.
    ASSERT_TRUE(edit_channel_label({"U", "U", "W"}, 0, "Car", LabelEdit::listening_position()).ok());
    EXPECT_EQ(stored(), (LabelFile{1, {}, {{"Car#0", slot("U", std::nullopt, true)}, {"Car#1", slot("U", "B")}}}));
    // Resolution then shows the single mark on channel 0, and W resolves to nothing.
    EXPECT_EQ(resolve_channel_labels(stored(), {"U", "U", "W"}, "Car"),
              (std::vector<ChannelLabel>{lab(std::nullopt, std::nullopt, true), lab("B"), lab(std::nullopt)}));
}

TEST_F(MicLabels, EditsPruneSlotEntriesOfDeletedArrays) {
    // Gone is not a saved array, #0 has no array part, and CAR#3 matches Car ignoring case.
    store({1, {}, {{"Gone#0", slot("U", "a")}, {"Gone#1", slot("U", "b")}, {"#0", slot("U", "c")},
                   {"CAR#3", slot("U", "d")}}});
    cvsb::logging::start_capture();
    ASSERT_TRUE(edit_channel_label({"X"}, 0, std::nullopt, LabelEdit::name("n")).ok());
    std::string log = cvsb::logging::end_capture();
    EXPECT_NE(log.find("dropped mic-label slot entries for presets that no longer exist"), std::string::npos);
    // Gone#0 and Gone#1 make the pruned count two.
    EXPECT_NE(log.find("pruned=2"), std::string::npos) << log;
    EXPECT_EQ(stored().by_slot, (std::map<std::string, SlotEntry>{{"#0", slot("U", "c")}, {"CAR#3", slot("U", "d")}}));

    // A mark on a pruned entry (the array was deleted while still named as active) costs no other
    // channel its listening position.
    store({1, {{"U", mic("Front", true)}}, {{"Old#0", slot("V", std::nullopt, true)}}});
    cvsb::logging::start_capture();
    // Old is not saved, so Old#0 and its mark are pruned. U keeps its reference, and W gets the
    // label.
    ASSERT_TRUE(edit_channel_label({"V", "U", "W"}, 2, "Old", LabelEdit::name("n")).ok());
    cvsb::logging::end_capture();
    EXPECT_EQ(stored(), (LabelFile{1, {{"U", mic("Front", true)}, {"W", mic("n")}}, {}}));

    // With the saved arrays unreadable nothing is pruned.
    store({1, {}, {{"Gone#0", slot("U", "a")}}});
    // With device_selection.json damaged, the saved arrays cannot be read, so pruning is skipped
    // and Gone#0 survives.
    write("device_selection.json", "{broken");
    cvsb::logging::start_capture();
    ASSERT_TRUE(edit_channel_label({"X"}, 0, std::nullopt, LabelEdit::name("n")).ok());
    cvsb::logging::end_capture();
    EXPECT_TRUE(stored().by_slot.contains("Gone#0"));
}

TEST_F(MicLabels, DamagedFileIsKeptAsUnreadableByTheNextEdit) {
    const std::string bad = R"({"version": 1, "by_slot": {"Car#0": {"label": "no uid"}}})";
    // The label file is refused because its slot entry has no device_uid.
    write("mic_labels.json", bad);
    cvsb::logging::start_capture();
    ASSERT_TRUE(edit_channel_label({"U"}, 0, "Car", LabelEdit::name("Front")).ok());
    cvsb::logging::end_capture();
    // The refused text is kept as is, and the main file holds only the edit.
    EXPECT_EQ(read("mic_labels.json.unreadable"), bad);
    EXPECT_EQ(stored(), (LabelFile{1, {{"U", mic("Front")}}, {}}));
}

TEST_F(MicLabels, WriteFailureNamesThePath) {
    auto target = dir() / "missing" / "mic_labels.json";
    // The parent directory is missing, so the write fails with a message built from the target
    // path.
    auto st = write_label_file(target, LabelFile{});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "persist mic labels to " + target.string());
}

}  // namespace
}  // namespace cvsb::registry
