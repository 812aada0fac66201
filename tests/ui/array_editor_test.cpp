#include "ui/array_editor.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/json_text.hpp"
#include "ui/array_fixture.hpp"

namespace cvsb::ui {
namespace {

constexpr const char* kWholeConflict =
    "Individual inputs of this device are already in the array. Untick those first to use the whole device with "
    "auto-select instead.";
constexpr const char* kInputConflict =
    "This device is already in the array as ONE mic. Untick its whole-device row first, then pick individual inputs.";

class ArrayEditorTest : public testing_support::ArrayFixture {};

TEST_F(ArrayEditorTest, AutoModeTicksWholeDevicesAndKeepsInputsOfTheInterfaceOff) {
    auto_capture();
    state().inventory.push_back(device("Broken Mic", 0, false, "no 32-bit float input at 48000 Hz"));
    state().inventory.push_back(device("Unprobed Mic", 0, false));
    start();
    frame();

    struct Row {
        std::optional<std::size_t> capture_index;
        const char* device;
        std::optional<std::uint16_t> input;
        bool checked, enabled;
        const char* hover;
        std::vector<std::string> texts;
    };
    const Row rows[] = {
        {0, kMicA, {}, true, true, "", {kMicA, "● capturing"}},
        {1, kMicB, {}, true, true, "", {kMicB, "● capturing"}},
        {2, kUmc, {}, true, true, "", {kUmc, "● capturing"}},
        {{}, kUmc, 0, false, false, kInputConflict, {kUmc, "— ch 1", "one input — check it, then save & restart"}},
        {{}, kUmc, 1, false, false, kInputConflict, {kUmc, "— ch 2", "one input — check it, then save & restart"}},
        {{}, kUmc, 2, false, false, kInputConflict, {kUmc, "— ch 3", "one input — check it, then save & restart"}},
        {{}, kUmc, 3, false, false, kInputConflict, {kUmc, "— ch 4", "one input — check it, then save & restart"}},
        {{}, "Broken Mic", {}, false, false, "Not usable: no 32-bit float input at 48000 Hz",
         {"Broken Mic", "✖ no 32-bit float input at 48000 Hz"}},
        {{}, "Unprobed Mic", {}, false, false, "Not usable: incompatible", {"Unprobed Mic", "✖ incompatible"}},
    };
    const auto& built = app().page.picker_rows;
    ASSERT_EQ(built.size(), std::size(rows));
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < built.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(built[i].capture_index, rows[i].capture_index);
        EXPECT_EQ(built[i].device, rows[i].device);
        EXPECT_EQ(built[i].input, rows[i].input);
        EXPECT_EQ(tick(i).checked, rows[i].checked);
        EXPECT_EQ(tick(i).enabled, rows[i].enabled);
        EXPECT_EQ(tick(i).hover_text, rows[i].hover);
        texts.insert(texts.end(), rows[i].texts.begin(), rows[i].texts.end());
    }
    EXPECT_EQ(built[0].mic_id, "mic-a");
    EXPECT_EQ(built[3].input_count, 4);
    EXPECT_EQ(picker_texts(), texts);
    EXPECT_EQ(find("— ch 2")->look, body().in(kHeadingBlue));
    EXPECT_EQ(find("— ch 2")->hover_text,
              "One input of a multi-input interface. This slot reads exactly this input — nothing is auto-selected.");
    EXPECT_EQ(find("● capturing")->look, body().in(kGreen));
    EXPECT_EQ(find("✖ incompatible")->look, body().in(kRed));

    // A disabled checkbox cannot be ticked, by a script either.
    frame({click_row(4)});
    EXPECT_FALSE(app().page.picker_rows[4].picked);
    ASSERT_NE(find("💾 Save array & restart helper"), nullptr);
    EXPECT_EQ(find("— auto (all compatible) —")->kind, DrawnItem::Kind::Combo);
    EXPECT_FALSE(shows("🗑 Delete this array"));
}

// The note that Windows renumbers look-alike devices shows on Windows only;
// the section's other hints show everywhere.
class RenumberingNoteTest : public ArrayEditorTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RenumberingNoteTest, ShowsOnWindowsOnly) {
    const std::string note =
        "Windows renumbers USB devices (the “N-” prefix changes across replugs) — name your mics; names follow the "
        "physical mic.";
    auto_capture();
    state().platform = GetParam();
    start();
    frame();
    EXPECT_TRUE(shows("Multi-input interfaces (UMC404HD etc.): check one row per mic."));
    if (std::string(GetParam()) == "windows") {
        ASSERT_TRUE(shows(note));
        EXPECT_EQ(find(note)->look, small().in(kAmber));
    } else {
        EXPECT_FALSE(shows(note));
    }
}
INSTANTIATE_TEST_SUITE_P(Platforms, RenumberingNoteTest, ::testing::Values("linux", "windows"));

TEST_F(ArrayEditorTest, AnInputPickedInPlaceOfTheWholeDeviceIsSavedAsOneMemberWithItsChannel) {
    auto_capture();
    start();
    frame();
    frame({click_row(2)});  // untick the interface's whole-device row: it leaves the average now
    EXPECT_EQ(excluded(), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(picker_texts()[5], "muted now — drops from array on save");
    EXPECT_EQ(find("muted now")->look, body().in(kAmber));
    frame({click_row(4)});  // tick its input 1, shown as ch 2
    frame();
    EXPECT_FALSE(tick(2).enabled);
    EXPECT_EQ(tick(2).hover_text, kWholeConflict);
    EXPECT_TRUE(tick(4).checked);
    EXPECT_TRUE(tick(3).enabled);  // the other inputs stay free
    EXPECT_FALSE(restart());

    frame({"💾 Save array & restart helper"});
    EXPECT_TRUE(testing::same_json(read("device_selection.json"), R"({"version": 4, "active": "Default", "arrays": {
        "Default": [
            {"name": "USB Mic A", "mic_id": "mic-a"},
            {"name": "USB Mic B", "mic_id": "mic-b"},
            {"name": "UMC404HD 192k", "channel": 1}
        ]
    }})"));
    EXPECT_FALSE(action().is_error);
    EXPECT_EQ(action().text, "Array \"Default\" saved (3 mics) — restarting the helper…");
    EXPECT_EQ(app().page.selected_array, "Default");
    EXPECT_EQ(app().page.saved_arrays, std::vector<std::string>{"Default"});
    EXPECT_TRUE(restart());
    // The request armed its one watchdog; the next frame closes the window.
    EXPECT_EQ(frame(), std::vector<WindowCommand>{WindowCommand::Close});
    EXPECT_EQ(watchdog_arms(), 1);
}

TEST_F(ArrayEditorTest, UntickingARunningChannelExcludesItUntilTickedAgainAcrossARefresh) {
    auto_capture();
    start();
    std::uint32_t asked_rate = 0;
    app().services.list_input_devices = [&](std::uint32_t rate) {
        asked_rate = rate;
        return std::vector<capture::InputDeviceInfo>{device(kMicA, 1), device(kMicB, 1), device(kUmc, 4),
                                                   device("USB Mic New", 1)};
    };
    frame();
    frame({click_row(0)});
    EXPECT_EQ(excluded(), (std::vector<bool>{true, false, false}));

    frame({"🔄 Refresh devices"});
    EXPECT_EQ(asked_rate, 48000u);
    EXPECT_EQ(action().text, "Device list refreshed — 4 inputs detected");
    EXPECT_FALSE(action().is_error);
    frame();
    ASSERT_EQ(app().page.picker_rows.size(), 8u);
    EXPECT_EQ(app().page.picker_rows[7].device, "USB Mic New");
    EXPECT_TRUE(tick(7).checked);  // auto mode: a new usable device is ticked
    EXPECT_FALSE(tick(0).checked);  // the exclusion stays
    EXPECT_EQ(picker_texts()[1], "muted now — drops from array on save");

    frame({click_row(0)});
    EXPECT_EQ(excluded(), (std::vector<bool>{false, false, false}));
    frame();
    EXPECT_EQ(picker_texts()[1], "● capturing");

    // The exclusion flags may change elsewhere (the Microphones section): the row follows them.
    app().state->excluded_channels->set(1, true);
    frame();
    frame();
    EXPECT_FALSE(tick(1).checked);

    // The label store is read when the window opens and when the window changes
    // it, never while drawing: a Refresh names the rows from what was read.
    write("mic_labels.json", R"({"version": 1, "by_device_uid": {"USB Mic A": {"label": "Behind my back"}}})");
    app().services.list_input_devices = [](std::uint32_t) {
        return std::vector<capture::InputDeviceInfo>{device(kMicA, 1)};
    };
    frame({"🔄 Refresh devices"});
    EXPECT_EQ(action().text, "Device list refreshed — 1 input detected");
    frame();
    EXPECT_TRUE(shows(kMicA));
    EXPECT_FALSE(shows("Behind my back"));
    EXPECT_FALSE(restart());
}

TEST_F(ArrayEditorTest, SavedMembersUnpluggedOrRenumberedKeepTheirPlace) {
    // A capture not opened from the saved array: only mic A runs.
    add_channel(kMicA, "mic-a");
    state().inventory = {device(kMicA, 1), device("3- USB Mic C", 1), device(kUmc, 4)};
    state().saved_members = std::vector<registry::ArrayMember>{
        {"2- USB Mic C", "mic-c", std::nullopt},  // renumbered: now "3- USB Mic C"
        {"2- USB Mic A", std::nullopt, std::nullopt},  // renumbered, but mic A already has its row
        {"Gone Mic", std::nullopt, 2},             // unplugged
        {kUmc, std::nullopt, 3},
    };
    state().open_failures = {protocol::OpenFailureFrame{std::nullopt, "Gone Mic", "not connected"}};
    write("mic_labels.json",
          R"({"version": 1, "by_device_uid": {"1- USB Mic C": {"label": "Left ear"}}, "by_slot": {}})");
    start();
    frame();

    const std::vector<std::string> expected = {
        kMicA, "● capturing",
        "Left ear", "3- USB Mic C", "idle — save & restart to include",
        "2- USB Mic A", "saved pick — not connected",
        "Gone Mic", "— ch 3", "saved pick — not connected",
        kUmc, "— ch 4", "one input — check it, then save & restart",
        kUmc, "— ch 1", "one input — check it, then save & restart",
        kUmc, "— ch 2", "one input — check it, then save & restart",
        kUmc, "— ch 3", "one input — check it, then save & restart",
        "⚠ Gone Mic — not connected",
    };
    EXPECT_EQ(picker_texts(), expected);
    EXPECT_EQ(find("Left ear")->look, body().with_strong());
    EXPECT_EQ(find("3- USB Mic C")->look, small().in(kGray));
    EXPECT_EQ(find("saved pick — not connected")->look, body().in(kAmber));
    EXPECT_EQ(find("⚠ Gone Mic — not connected")->look, body().in(kAmber));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(tick(i).checked) << i;
    EXPECT_TRUE(tick(3).enabled);  // a missing member can still be unticked
    EXPECT_EQ(app().page.picker_rows[3].input_count, 3);
    // The interface is saved by input: no whole-device row, its other inputs free to tick.
    EXPECT_EQ(app().page.picker_rows[5].input, std::optional<std::uint16_t>(0));
    EXPECT_FALSE(tick(5).checked);
    EXPECT_TRUE(tick(5).enabled);

    frame({click_row(2)});  // leave the renumbered duplicate out
    app().page.save_as_name = "  Car cabin  ";
    frame({"💾 Save as & restart"});
    EXPECT_EQ(action().text, "Array \"Car cabin\" saved (4 mics) — restarting the helper…");
    EXPECT_TRUE(testing::same_json(read("device_selection.json"), R"({"version": 4, "active": "Car cabin", "arrays": {
        "Car cabin": [
            {"name": "USB Mic A", "mic_id": "mic-a"},
            {"name": "3- USB Mic C"},
            {"name": "Gone Mic", "channel": 2},
            {"name": "UMC404HD 192k", "channel": 3}
        ]
    }})"));
    EXPECT_EQ(app().page.save_as_name, "  Car cabin  ");  // the field keeps its text
}

TEST_F(ArrayEditorTest, ACaptureFromTheSavedArrayListsEachMemberOnceHolesIncluded) {
    // Start-up could not rewrite the renumbered name; the running channel stands for the member.
    add_channel("3- USB Mic C", "mic-c");
    add_channel("Gone Mic#ch2", "mic-gone");  // a hole: its device is unplugged
    state().descriptors.back().input = 2;
    state().from_saved_array = true;
    state().saved_members =
        std::vector<registry::ArrayMember>{{"2- USB Mic C", "mic-c", std::nullopt}, {"Gone Mic", "mic-gone", 2}};
    state().active_array = "Desk";
    state().inventory = {device("3- USB Mic C", 1)};
    write("device_selection.json", R"({"version": 4, "active": "Desk", "arrays": {"Desk": []}})");
    start();
    frame();
    EXPECT_EQ(picker_texts(), (std::vector<std::string>{"3- USB Mic C", "● capturing", "Gone Mic", "— ch 3",
                                                        "saved pick — not connected"}));
    EXPECT_TRUE(tick(1).checked);
    EXPECT_TRUE(tick(1).enabled);
    frame({"💾 Save \"Desk\" & restart"});
    EXPECT_EQ(action().text, "Array \"Desk\" saved (2 mics) — restarting the helper…");
    EXPECT_EQ(registry::load_device_selection(file("device_selection.json")).arrays.at("Desk"),
              (std::vector<registry::ArrayMember>{{"3- USB Mic C", "mic-c", std::nullopt}, {"Gone Mic", "mic-gone", 2}}));
}

TEST_F(ArrayEditorTest, NoInputDevicesShowsOnlyTheHint) {
    start();
    frame();
    ASSERT_TRUE(shows("No input devices detected — plug in your USB mics."));
    EXPECT_EQ(find("No input devices detected — plug in your USB mics.")->look, body().in(kRed));
    EXPECT_FALSE(shows("In array"));
    EXPECT_FALSE(shows("🔄 Refresh devices"));
    EXPECT_FALSE(shows("Save as new array:"));
    EXPECT_TRUE(shows("Array:"));
}

// A device name holding a line break, escape sequences and a direction
// override is drawn as the log writes it, on the one line of its row: the rows
// keep their spacing, and whatever shows the name (the picker, the Microphones
// grid, a hover text) shows it escaped.
TEST_F(ArrayEditorTest, ANameWithControlsStaysOnItsLine) {
    const std::string evil = "Evil\nMic \x1b[31mred\x1b]0;title\x07 \u202ecod.exe";
    const std::string escaped = "Evil\\nMic \\u{1b}[31mred\\u{1b}]0;title\\u{7} \\u{202e}cod.exe";
    add_channel(kMicA, "mic-a");
    add_channel(evil, "mic-evil");
    add_channel(kMicB, "mic-b");
    state().inventory = {device(kMicA, 1), device(evil, 1), device(kMicB, 1)};
    for (std::size_t i = 0; i < state().descriptors.size(); ++i)
        state().descriptors[i].product = state().descriptors[i].device_uid;
    ImGui::GetIO().DisplaySize.y = 2400.0f;  // the whole page in view
    start();
    frame();
    frame();
    ASSERT_EQ(picker_texts()[2], evil);  // the row keeps the real name
    EXPECT_FLOAT_EQ(tick(1).min.y - tick(0).min.y, tick(2).min.y - tick(1).min.y);
    std::size_t seen = 0;
    for (const DrawnItem& d : drawn()) {
        if (d.text.find("Evil") == std::string::npos && d.hover_text.find("Evil") == std::string::npos) continue;
        ++seen;
        const std::string as_drawn = d.shown.empty() ? d.text : d.shown;
        SCOPED_TRACE(d.key);
        if (d.kind == DrawnItem::Kind::Label || d.kind == DrawnItem::Kind::Button) {
            EXPECT_TRUE(as_drawn.starts_with(escaped.substr(0, 12))) << as_drawn;
            EXPECT_EQ(as_drawn.find_first_of("\n\x1b\x07"), std::string::npos) << as_drawn;
            EXPECT_EQ(as_drawn.find("\u202e"), std::string::npos) << as_drawn;
            EXPECT_FLOAT_EQ(d.max.y - d.min.y, find(kMicB)->max.y - find(kMicB)->min.y) << "one line";
        }
    }
    EXPECT_GE(seen, 2u) << "the picker's row and the Microphones grid";
}

// A long saved-array name is cut with "…" in the drop-down and in the Save
// button, which keep their ends and stay inside the window; hovering shows the
// whole name.
TEST_F(ArrayEditorTest, LongArrayNameIsCutToFitTheWindow) {
    const std::string name =
        "Main hall rig for the Friday evening concert, twelve mics along the stage edge and two at the desk";
    write("device_selection.json", R"({"version": 4, "active": ")" + name + R"(", "arrays": {")" + name +
                                       R"(": ["USB Mic A"]}})");
    auto_capture();
    ImGui::GetIO().DisplaySize.y = 2400.0f;  // the whole editor in view
    start();
    frame();
    frame();
    const float width = ImGui::GetIO().DisplaySize.x;
    const DrawnItem* combo = by_key("array");
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->text, name);
    EXPECT_TRUE(combo->shown.starts_with("Main hall rig") && combo->shown.ends_with("…")) << combo->shown;
    EXPECT_TRUE(fully_visible(*combo));
    EXPECT_LE(combo->max.x, width);

    const DrawnItem* save = nullptr;
    for (const DrawnItem& d : drawn()) {
        if (d.kind == DrawnItem::Kind::Button && d.text.starts_with("💾 Save \"")) save = &d;
    }
    ASSERT_NE(save, nullptr);
    EXPECT_TRUE(save->text.ends_with("…\" & restart")) << save->text;
    EXPECT_EQ(save->hover_text, "💾 Save \"" + name + "\" & restart");
    EXPECT_TRUE(fully_visible(*save));
    EXPECT_LE(save->max.x, width);
    // The cut button still saves under the whole name.
    frame({save->key});
    EXPECT_EQ(action().text, "Array \"" + name + "\" saved (3 mics) — restarting the helper…");
}

// A tick box the conflict rule disables is hollow (no fill, only its outline);
// an enabled one has the resting fill. (Faded, a disabled box looked enabled.)
TEST_F(ArrayEditorTest, DisabledTickBoxLooksDisabled) {
    auto_capture();
    ImGui::GetIO().DisplaySize.y = 900.0f;  // every row in view, drawn
    start();
    frame();
    frame();
    ASSERT_TRUE(tick(0).enabled);
    ASSERT_FALSE(tick(3).enabled);
    // The colours of the vertices ImGui drew inside an item's box.
    auto colours_in = [](const DrawnItem& d) {
        std::vector<ImU32> out;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
                if (v.pos.x >= d.min.x && v.pos.x <= d.max.x && v.pos.y >= d.min.y && v.pos.y <= d.max.y) {
                    out.push_back(v.col);
                }
            }
        }
        return out;
    };
    auto has = [](const std::vector<ImU32>& cs, ImU32 c) { return std::find(cs.begin(), cs.end(), c) != cs.end(); };
    const ImU32 fill = IM_COL32(28, 35, 51, 255);
    const ImU32 faded_fill = IM_COL32(28, 35, 51, 153);
    const auto enabled = colours_in(tick(0));
    const auto disabled = colours_in(tick(3));
    ASSERT_FALSE(disabled.empty());
    EXPECT_TRUE(has(enabled, fill));
    EXPECT_FALSE(has(disabled, fill));
    EXPECT_FALSE(has(disabled, faded_fill));
    EXPECT_TRUE(has(disabled, IM_COL32(kControlStroke.r, kControlStroke.g, kControlStroke.b, 255)));  // the outline
}

// A change of a mic's state never moves the rows of the device list: every
// status keeps to one line (a longer one says itself briefly, whole on hover and
// beside the row's tick box), at the default width, a wide window at 150 % and
// the narrowest window.
TEST_F(ArrayEditorTest, AStatusChangeNeverMovesTheRows) {
    auto_capture();
    state().inventory.push_back(device("Old USB Mic", 0, false,
                                      "device Old USB Mic doesn't support 1ch @ 48000 Hz F32 — it runs at 44100 Hz; "
                                      "if it can run at 48000 Hz, set default-sample-rate = 48000 in "
                                      "~/.config/pulse/daemon.conf and restart PulseAudio (pulseaudio -k)"));
    state().inventory.back().runs_at = "44100 Hz";
    std::vector<std::shared_ptr<capture::SlotStatus>> slots;
    for (int i = 0; i < 3; ++i) slots.push_back(std::make_shared<capture::SlotStatus>(1, 0, false, capture::kSlotLive));
    state().slot_statuses = std::make_shared<const std::vector<std::shared_ptr<capture::SlotStatus>>>(slots);
    struct Window {
        float width, scale;
    };
    const Window windows[] = {{520.0f, 1.0f}, {780.0f, 1.5f}, {400.0f, 1.0f}};
    // The top of every row's tick box and of the buttons under the list.
    auto tops = [this] {
        std::vector<float> out;
        for (std::size_t i = 0; i < app().page.picker_rows.size(); ++i) out.push_back(tick(i).min.y);
        out.push_back(find("🔄 Refresh devices")->min.y);
        return out;
    };
    start();
    for (const Window& window : windows) {
        SCOPED_TRACE(window.width);
        ImGui::GetIO().DisplaySize = ImVec2(window.width, 2400.0f);
        set_app_scale(app(), window.scale);
        frame();
        frame();
        const std::vector<float> before = tops();
        struct Change {
            const char* what;
            std::function<void()> make;
        };
        const Change changes[] = {
            {"a mic lost", [&] { slots[0]->state = capture::kSlotAbsent; }},
            {"a mic silent", [&] { slots[1]->silent = true; }},
            {"a mic starting", [&] { slots[1]->state = capture::kSlotStarting; }},
            {"a running mic unticked", [&] { frame({click_row(2)}); }},
            {"all back", [&] {
                 slots[0]->state = capture::kSlotLive;
                 slots[1]->state = capture::kSlotLive;
                 slots[1]->silent = false;
                 frame({click_row(2)});
             }},
        };
        for (const Change& c : changes) {
            SCOPED_TRACE(c.what);
            c.make();
            frame();
            EXPECT_EQ(tops(), before);
        }
        // A status that does not show whole has it on hover and beside the tick box.
        frame({click_row(2)});
        frame();
        const std::vector<std::string> texts = picker_texts();
        EXPECT_EQ(texts[5], "muted now — drops from array on save");
        if (!shows("muted now — drops from array on save")) {
            EXPECT_EQ(tick(2).hover_text, "muted now — drops from array on save");
        }
        frame({click_row(2)});
        // The mic at the wrong rate says at least the rate it runs at.
        const auto old = std::find_if(drawn().begin(), drawn().end(),
                                      [](const DrawnItem& d) { return d.text.starts_with("✖ "); });
        ASSERT_NE(old, drawn().end());
        const std::string seen = old->shown.empty() ? old->text : old->shown;
        EXPECT_NE(seen.find("44100 Hz"), std::string::npos) << seen;
    }
}

// A member of the saved array at the wrong rate: its row says so (not merely
// that it is absent) and the rate it runs at, and the line under the list names
// the device once.
TEST_F(ArrayEditorTest, AMemberAtTheWrongRateSaysWhyOnceNamed) {
    const std::string reason =
        "device Old USB Mic doesn't support 1ch @ 48000 Hz F32 — it runs at 44100 Hz; if it can run at 48000 Hz, "
        "set default-sample-rate = 48000 in ~/.config/pulse/daemon.conf and restart PulseAudio (pulseaudio -k)";
    add_channel(kMicA, "mic-a");
    add_channel("Old USB Mic", "mic-old");  // kept as a hole of the array
    state().inventory = {device(kMicA, 1), device("Old USB Mic", 0, false, reason)};
    state().inventory.back().runs_at = "44100 Hz";
    state().open_failures = {protocol::OpenFailureFrame{std::uint8_t{1}, "Old USB Mic", reason}};
    state().slot_statuses = std::make_shared<const std::vector<std::shared_ptr<capture::SlotStatus>>>(
        std::vector<std::shared_ptr<capture::SlotStatus>>{
            std::make_shared<capture::SlotStatus>(1, 0, false, capture::kSlotLive),
            std::make_shared<capture::SlotStatus>(1, 0, false, capture::kSlotAbsent)});
    start();
    frame();
    const std::string why = reason.substr(std::string("device Old USB Mic ").size());
    const std::vector<std::string> texts = picker_texts();
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 4),
              (std::vector<std::string>{kMicA, "● capturing", "Old USB Mic", "✖ " + why}));
    EXPECT_TRUE(shows("✖ runs at 44100 Hz") || find("✖ " + why)) << "says the rate it runs at";
    EXPECT_EQ(tick(1).hover_text, "Not usable: " + reason);
    const std::string summary = "⚠ Old USB Mic — " + why;
    ASSERT_TRUE(shows(summary));
    EXPECT_EQ(find(summary)->look, body().in(kAmber));
}

// A member the listing found nothing wrong with (a source suspended while
// listed) but whose open refused it says the open's reason at once, as the
// listing would after Refresh devices; its box can still be unticked. A member
// whose stream was lost later reads absent until it returns.
TEST_F(ArrayEditorTest, AMemberRefusedAtItsOpenSaysWhyAtOnce) {
    const std::string why = "delivers its samples in 2 s blocks; the live analysis needs them at least every 250 ms";
    add_channel(kMicA, "mic-a");
    add_channel("Block Source", "mic-block");  // kept as a hole of the array
    add_channel(kMicB, "mic-b");
    state().inventory = {device(kMicA, 1), device("Block Source", 1), device(kMicB, 1)};
    state().open_failures = {protocol::OpenFailureFrame{std::uint8_t{1}, "Block Source", "device Block Source " + why}};
    auto hole = std::make_shared<capture::SlotStatus>(0, 0, false, capture::kSlotAbsent);
    hole->stream_failed = true;
    auto lost = std::make_shared<capture::SlotStatus>(1, 0, false, capture::kSlotLive);
    lost->stream_failed = true;
    state().slot_statuses = std::make_shared<const std::vector<std::shared_ptr<capture::SlotStatus>>>(
        std::vector<std::shared_ptr<capture::SlotStatus>>{
            std::make_shared<capture::SlotStatus>(1, 0, false, capture::kSlotLive), hole, lost});
    start();
    frame();
    const std::vector<std::string> texts = picker_texts();
    ASSERT_GE(texts.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 6),
              (std::vector<std::string>{kMicA, "● capturing", "Block Source", "✖ " + why, kMicB,
                                        "absent — out of the average until it returns"}));
    EXPECT_TRUE(tick(1).checked);
    EXPECT_TRUE(tick(1).enabled);
}

}  // namespace
}  // namespace cvsb::ui
