/*
 * Tests the device picker's rows, built from running channels, the saved array and the device
 * inventory, plus the helpers that act on them. Rows are built once by build_status_rows. Later
 * edits go through refresh_row_labels and follow_exclusions. collect_array_picks turns the ticks
 * into whole-device and by-input lists, which tick_gate, picked_both_ways and picked_members then
 * read.
 */
#include "ui/picker_rows.hpp"

#include <gtest/gtest.h>

#include "support/shared_cell.hpp"
#include "ui/ui_state.hpp"

namespace cvsb::ui {
namespace {

using Input = std::optional<std::uint16_t>;

// Builds an inventory entry from a name, a channel count and a usable flag, leaving the second
// field empty.
capture::InputDeviceInfo device(std::string name, std::uint16_t channels, bool usable = true) {
    return capture::InputDeviceInfo{std::move(name), std::nullopt, channels, usable};
}

// A running channel of `device_uid`, with the name the label table gives it.
void add_channel(UiState& state, const std::string& device_uid, std::optional<std::string> name = std::nullopt) {
    capture::ChannelDescriptor d;
    d.device_uid = device_uid;
    // The channel number is the descriptor count before the push, so channels are numbered 0, 1, …
    // in the order they are added, and each label lands at the same index as its descriptor.
    d.channel = static_cast<std::uint8_t>(state.descriptors.size());
    state.descriptors.push_back(d);
    testing::edit_cell(*state.mic_labels, [&](auto& l) { l.push_back(registry::ChannelLabel{std::move(name), std::nullopt, false}); });
}

// What a row is, without its probe error and stable id.
struct RowFacts {
    std::optional<std::size_t> capture_index;
    std::string device;
    Input input;
    std::uint16_t input_count;
    bool present, usable, picked;
    std::optional<std::string> label;
    bool operator==(const RowFacts&) const = default;
};
// Dropping probe_error and the stable id lets the defaulted == compare whole row lists in one
// EXPECT.
std::vector<RowFacts> facts(const std::vector<DevicePickerRow>& rows) {
    std::vector<RowFacts> out;
    for (const auto& r : rows) {
        out.push_back({r.capture_index, r.device, r.input, r.input_count, r.present, r.usable, r.picked, r.label});
    }
    return out;
}

// Running channels first, then the saved array's members (a renumbered one
// found under its new name, an unplugged one kept), then what the inventory
// adds; names from the channel's own label, else the device's saved one.
TEST(PickerRows, RunningChannelsThenSavedMembersThenTheInventory) {
    UiState state = new_ui_state();
    add_channel(state, "Mic A", "Front");
    add_channel(state, "Mic B");
    state.saved_members = std::vector<registry::ArrayMember>{
        {"2- Mic C", std::nullopt, std::nullopt},
        {"Gone", std::nullopt, 2},
        {"UMC", std::nullopt, 3},
    };
    const std::vector<capture::InputDeviceInfo> inventory = {device("Mic A", 1), device("Mic B", 1),
                                                           device("3- Mic C", 1), device("UMC", 4),
                                                           device("Broken", 0, false)};
    registry::LabelFile labels;
    labels.by_device_uid["Mic B"].label = "Desk";
    labels.by_device_uid["1- Mic C"].label = "Left ear";

    // Here the saved "2- Mic C" shows as the inventory's "3- Mic C" and takes the label stored
    // under "1- Mic C". The unplugged "Gone", saved with input 2, shows 3 inputs. UMC's saved
    // input 3 comes first, then its unpicked inputs 0 to 2. "Broken", with 0 channels, still shows
    // 1 input.
    const std::vector<RowFacts> expected = {
        {0, "Mic A", {}, 1, true, true, true, "Front"},
        {1, "Mic B", {}, 1, true, true, true, "Desk"},
        {{}, "3- Mic C", {}, 1, true, true, true, "Left ear"},
        {{}, "Gone", 2, 3, false, false, true, {}},
        {{}, "UMC", 3, 4, true, true, true, {}},
        {{}, "UMC", 0, 4, true, true, false, {}},
        {{}, "UMC", 1, 4, true, true, false, {}},
        {{}, "UMC", 2, 4, true, true, false, {}},
        {{}, "Broken", {}, 1, true, false, false, {}},
    };
    std::vector<DevicePickerRow> rows = build_status_rows(inventory, state, labels);
    EXPECT_EQ(facts(rows), expected);

    // Names typed later reach the rows; the ticks stay.
    rows[4].picked = false;
    testing::edit_cell(*state.mic_labels, [](auto& l) { l[1].label = "Back"; });
    labels.by_device_uid["UMC"].label = "Interface";
    refresh_row_labels(rows, state, labels);
    EXPECT_EQ(rows[1].label, "Back");
    EXPECT_EQ(rows[4].label, "Interface");
    // Row 6 is another UMC input, so it shares the device's label with row 4.
    EXPECT_EQ(rows[6].label, "Interface");
    EXPECT_FALSE(rows[4].picked);

    // In auto mode every usable device is ticked whole.
    state.saved_members.reset();
    // With no saved members, UMC gets a whole-device row with an empty input ahead of its inputs 0
    // to 3, still 9 rows in all.
    rows = build_status_rows(inventory, state, labels);
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[3].device, "UMC");
    EXPECT_EQ(rows[3].input, Input{});
    EXPECT_TRUE(rows[3].picked);
    EXPECT_FALSE(rows[4].picked);  // its first input
    EXPECT_EQ(rows[8].device, "Broken");
    EXPECT_FALSE(rows[8].picked);
}

TEST(PickerRows, RunningRowsFollowTheExclusions) {
    std::vector<DevicePickerRow> rows(3);
    rows[0].capture_index = 0;
    rows[1].capture_index = 1;
    rows[2].picked = true;  // not a running channel
    std::vector<ChannelState> channels(1);
    channels[0].excluded = true;
    // Channel index 1 is past the single channel's end, so it counts as not excluded and
    // follow_exclusions ticks the row again.
    rows[1].picked = false;  // past the channels' end: not excluded
    follow_exclusions(rows, channels);
    EXPECT_FALSE(rows[0].picked);
    EXPECT_TRUE(rows[1].picked);
    EXPECT_TRUE(rows[2].picked);
}

// A device is in the array whole or by its inputs: the picks decide which
// boxes stay free, and a save refuses a device picked both ways.
TEST(PickerRows, PicksAndTheBoxesTheyLeaveFree) {
    auto row = [](std::string device, Input input, bool picked, bool usable = true, bool present = true) {
        DevicePickerRow r;
        r.device = std::move(device);
        r.input = input;
        r.picked = picked;
        r.usable = usable;
        r.present = present;
        return r;
    };
    const std::vector<DevicePickerRow> rows = {
        row("UMC", {}, true),     row("UMC", 0, false), row("Mic", 1, true),
        row("Mic", {}, false),    row("Mic", 2, true),  row("Broken", {}, false, false),
        row("Gone", 1, true, false, false),
    };
    // Only picked rows count. A picked row with an input adds its device to by_input once ("Mic"
    // twice gives one entry), even if the device is unplugged like "Gone". A picked row with no
    // input adds to whole.
    const ArrayPicks picks = collect_array_picks(rows);
    EXPECT_EQ(picks.whole, std::vector<std::string>{"UMC"});
    EXPECT_EQ(picks.by_input, (std::vector<std::string>{"Mic", "Gone"}));

    const std::string input_conflict =
        "This device is already in the array as ONE mic. Untick its whole-device row first, then pick individual "
        "inputs.";
    const std::string whole_conflict =
        "Individual inputs of this device are already in the array. Untick those first to use the whole device with "
        "auto-select instead.";
    // Gate 1 is closed because UMC is picked whole, and gate 3 because Mic has picked inputs. Gate
    // 5 shows "incompatible" when there is no probe error. The picked, absent and unusable "Gone"
    // row keeps an open gate.
    const TickGate gates[] = {
        {true, ""}, {false, input_conflict}, {true, ""}, {false, whole_conflict},
        {true, ""}, {false, "Not usable: incompatible"}, {true, ""},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(tick_gate(rows[i], picks), gates[i]) << "row " << i;
    auto with_error = rows[5];
    with_error.probe_error = "no 32-bit float input at 48000 Hz";
    EXPECT_EQ(tick_gate(with_error, picks).why, "Not usable: no 32-bit float input at 48000 Hz");

    EXPECT_EQ(picked_both_ways(picks), std::nullopt);
    // "B" is the one device found in both lists.
    EXPECT_EQ(picked_both_ways(ArrayPicks{{"A", "B"}, {"C", "B"}}), "B");
    // Members come in row order, and a whole-device row gives an empty input.
    EXPECT_EQ(picked_members(rows), (std::vector<registry::ArrayMember>{{"UMC", std::nullopt, std::nullopt},
                                                              {"Mic", std::nullopt, 1},
                                                              {"Mic", std::nullopt, 2},
                                                              {"Gone", std::nullopt, 1}}));
}

TEST(PickerRows, MissingRowsAreNumberedInRowOrder) {
    std::vector<DevicePickerRow> rows(4);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].device = "D" + std::to_string(i);
        // Odd rows are absent, so missing_rows holds D1 and D3 in that order.
        rows[i].present = i % 2 == 0;
        rows[i].picked = true;
    }
    const auto missing = missing_rows(rows);
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[1].device, "D3");

    // The index counts within the missing rows: 1 is D3, the rows' index 3. The returned copy
    // keeps its tick from before the call, while the row itself is unticked.
    const auto dropped = unpick_missing_row(rows, 1);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->device, "D3");
    EXPECT_TRUE(dropped->picked);  // as it was
    EXPECT_FALSE(rows[3].picked);
    EXPECT_TRUE(rows[1].picked);
    // Index 2 is past the two missing rows, so nothing is unticked.
    EXPECT_EQ(unpick_missing_row(rows, 2), std::nullopt);
}

}  // namespace
}  // namespace cvsb::ui
