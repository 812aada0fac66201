#include "ui/keyboard.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <imgui_internal.h>  // the focus and active ids the checks read

#include "ui/mic_fixture.hpp"

namespace cvsb::ui {
namespace {

// The whole window driven by keys alone, two mics running.
class KeyboardTest : public testing_support::MicFixture {
protected:
    void SetUp() override {
        MicFixture::SetUp();
        add_mic("Mic A");
        add_mic("Mic B");
    }

    // The controls of the last frame, in drawing order (disabled ones too:
    // the keyboard stops at them to say why).
    std::vector<std::string> controls() const {
        std::vector<std::string> keys;
        for (const DrawnItem& d : drawn()) {
            using K = DrawnItem::Kind;
            const bool control = d.kind == K::Button || d.kind == K::Combo || d.kind == K::TextField ||
                                 d.kind == K::Radio || d.kind == K::Checkbox;
            if (control) keys.push_back(d.key);
        }
        return keys;
    }
    // The same in reading order: a mic row's fields (Name, Zone, Listening
    // pos.) before the buttons drawn under its Name.
    std::vector<std::string> reading_order() const {
        std::vector<std::string> keys = controls();
        for (std::size_t row = 0;; ++row) {
            const std::string scope = "row " + std::to_string(row) + "/";
            const auto listening = std::find(keys.begin(), keys.end(), scope + "Listening pos.");
            if (listening == keys.end()) break;
            const auto name = std::find(keys.begin(), keys.end(), scope + "Name");
            const auto zone = std::find(keys.begin(), keys.end(), scope + "Zone");
            std::rotate(name + 1, zone, listening + 1);  // Zone and Listening pos. before the buttons
        }
        return keys;
    }
    std::string focus_key() const { return focused() ? focused()->key : "(none)"; }
    // The key pressed until the frame stops moving; the controls it went through.
    std::vector<std::string> walk(ImGuiKey key) {
        std::vector<std::string> seen{focus_key()};
        for (int i = 0; i < 60; ++i) {
            press(key);
            frame();  // a move that scrolls settles in the frames after
            if (focus_key() == seen.back()) break;
            seen.push_back(focus_key());
            EXPECT_TRUE(focused() && fully_visible(*focused())) << seen.back() << " out of view";
        }
        return seen;
    }
    bool state_restart_requested() { return restart_under_way(); }

    // Tabs until the focus frame is on `key`; false when a whole round never gets there.
    bool tab_to(const std::string& key) {
        for (int i = 0; i < 200 && focus_key() != key; ++i) press(ImGuiKey_Tab);
        return focus_key() == key;
    }
    void type(const std::string& text) {
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        frame();
    }
    bool list_open() const {
        return std::any_of(drawn().begin(), drawn().end(),
                           [](const DrawnItem& d) { return d.kind == DrawnItem::Kind::ComboItem; });
    }
    const DrawnItem& item(const std::string& key) const {
        auto it = std::find_if(drawn().begin(), drawn().end(), [&](const DrawnItem& d) { return d.key == key; });
        EXPECT_NE(it, drawn().end()) << key;
        return *it;
    }
};

// The window opens (the pointer outside it) with the focus frame on its first
// control; Tab then goes through every control in reading order and wraps both ways.
TEST_F(KeyboardTest, TabVisitsEveryControlInReadingOrderAndWrapsBothWays) {
    start();
    frame();
    frame();
    const std::vector<std::string> order = reading_order();
    ASSERT_GT(order.size(), 15u);
    EXPECT_EQ(order.front(), "⏻ Quit");  // the top panel first, then down the page
    EXPECT_EQ(focus_key(), "⏻ Quit");    // where the window opened
    const auto name = std::find(order.begin(), order.end(), "row 0/Name");
    ASSERT_NE(name, order.end());
    EXPECT_EQ(std::vector<std::string>(name, name + 7),
              (std::vector<std::string>{"row 0/Name", "row 0/Zone", "row 0/Listening pos.", "row 0/📂 Load file",
                                        "row 0/📐 Flat cal", "row 0/✅ In array", "row 1/Name"}));
    for (std::size_t i = 1; i < order.size(); ++i) {
        press(ImGuiKey_Tab);
        EXPECT_EQ(focus_key(), order[i]);
    }
    press(ImGuiKey_Tab);
    EXPECT_EQ(focus_key(), order.front());
    press(ImGuiKey_Tab, true);
    EXPECT_EQ(focus_key(), order.back());
    press(ImGuiKey_Tab, true);
    EXPECT_EQ(focus_key(), order[order.size() - 2]);
    EXPECT_FALSE(app().quit_requested);  // passing over Quit presses nothing
}

// The frame shows at the opening only for the keyboard: with the pointer in
// the window it waits for the first key, and a mouse used in the window before
// any key takes it away. A window shown again from the tray opens the same way;
// the hover text of the control waits for a key.
TEST_F(KeyboardTest, TheOpeningShowsTheFrameOnTheFirstControlUnlessTheMouseIsUsed) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(260.0f, 300.0f);
    start();
    frame();
    frame();
    EXPECT_EQ(focused(), nullptr);
    press(ImGuiKey_Tab);
    EXPECT_EQ(focus_key(), "⏻ Quit");

    send_tray(TrayCommand::HideWindow);
    frame();
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    press(ImGuiKey_Tab);  // keys while hidden move the frame on
    send_tray(TrayCommand::ShowWindow);
    frame();
    frame();
    EXPECT_EQ(focus_key(), "⏻ Quit");
    EXPECT_FALSE(item("⏻ Quit").tooltip) << "its hover text before any key";
    io.MousePos = ImVec2(100.0f, 100.0f);
    frame();
    io.MousePos = ImVec2(110.0f, 120.0f);
    frame();
    EXPECT_EQ(focused(), nullptr) << "the mouse in use keeps the frame away";
    press(ImGuiKey_Tab);
    EXPECT_EQ(focus_key(), "⏻ Quit") << "the first Tab starts from the top";
    EXPECT_TRUE(item("⏻ Quit").tooltip) << "a key was pressed: the hover text follows the frame";
}

// Enter and Space press the focused control; a text field opens as Tab reaches
// it, and Tab (or Enter) commits it as a click elsewhere would.
TEST_F(KeyboardTest, EnterAndSpacePressTextFieldsCommitOnTabAndEnter) {
    start();
    frame();
    ASSERT_TRUE(tab_to("📋 Copy pairing code"));
    press(ImGuiKey_Enter);
    EXPECT_EQ(clipboard(), "0123-4567-89ab-cdef-0123-4567-89ab-cdef");

    ASSERT_TRUE(tab_to("row 0/Name"));
    const auto order = reading_order();
    type("Left");
    press(ImGuiKey_Tab);
    ASSERT_TRUE(app().page.last_action);
    EXPECT_EQ(app().page.last_action->text, "CH0 named “Left”");
    EXPECT_EQ(focus_key(), *(std::find(order.begin(), order.end(), "row 0/Name") + 1));

    ASSERT_TRUE(tab_to("row 1/Zone"));
    type("Lane 1");
    press(ImGuiKey_Enter);
    EXPECT_EQ(app().page.last_action->text, "CH1 zoned “Lane 1”");

    ASSERT_TRUE(tab_to("row 1/📐 Flat cal"));
    press(ImGuiKey_Space);
    EXPECT_TRUE(std::filesystem::exists(cal_file("Mic B#ch0")));
    ASSERT_TRUE(tab_to("row 0/📐 Flat cal"));
    press(ImGuiKey_Enter);
    EXPECT_TRUE(std::filesystem::exists(cal_file("Mic A#ch0")));
    EXPECT_EQ(app().page.last_action->text, "Flat calibration active for CH 0 — no frequency correction applied");
}

TEST_F(KeyboardTest, EnterInTheSaveAsFieldSavesTheArray) {
    start();
    frame();
    ASSERT_TRUE(tab_to("save_as_name"));
    type("Desk");
    EXPECT_FALSE(state_restart_requested());
    press(ImGuiKey_Enter);
    ASSERT_TRUE(app().page.last_action);
    EXPECT_EQ(app().page.last_action->text, "Array \"Desk\" saved (2 mics) — restarting the helper…");
    EXPECT_TRUE(state_restart_requested());
}

TEST_F(KeyboardTest, EscapeClosesTheArrayListAndTabMovesOnFromIt) {
    write("device_selection.json", R"({"version": 4, "arrays": {"Desk": [{"name": "Mic A"}]}})");
    start();
    frame();
    ASSERT_TRUE(tab_to("array"));
    press(ImGuiKey_Enter);
    frame();
    EXPECT_TRUE(list_open());
    press(ImGuiKey_Escape);
    EXPECT_FALSE(list_open());
    EXPECT_FALSE(state_restart_requested());  // nothing chosen

    press(ImGuiKey_Space);
    frame();
    EXPECT_TRUE(list_open());
    const auto order = controls();
    const auto after = std::find(order.begin(), order.end(), "array") + 1;
    press(ImGuiKey_Tab);
    EXPECT_FALSE(list_open());
    EXPECT_EQ(focus_key(), *after);
    EXPECT_FALSE(state_restart_requested());
}

TEST_F(KeyboardTest, PageKeysScrollThePageExceptWhileEditingAndTabBringsTheControlIntoView) {
    ImGui::GetIO().DisplaySize.y = 620.0f;
    start();
    frame();
    frame();
    const float top = item("Helper status").min.y;
    press(ImGuiKey_PageDown);
    const float after_page = item("Helper status").min.y;
    EXPECT_LT(after_page, top - 300.0f);
    const std::string last_note = "Calibration data stays on this computer and is never uploaded to the portal.";
    press(ImGuiKey_End);
    // What comes into view settles over the frames the loop draws after input.
    frame();
    frame();
    EXPECT_TRUE(fully_visible(item(last_note)));
    const float at_end = item(last_note).min.y;
    press(ImGuiKey_PageUp);
    EXPECT_GT(item(last_note).min.y, at_end + 300.0f);
    press(ImGuiKey_Home);
    EXPECT_EQ(item("Helper status").min.y, top);

    // Tab far down the page scrolls the control into view.
    ASSERT_TRUE(tab_to("row 1/📐 Flat cal"));
    EXPECT_TRUE(fully_visible(item("row 1/📐 Flat cal")));
    // Home and End stay with a field being edited; the page keys still scroll.
    ASSERT_TRUE(tab_to("save_as_name"));
    frame();
    const float field_y = item("save_as_name").min.y;
    press(ImGuiKey_Home);
    press(ImGuiKey_End);
    EXPECT_EQ(item("save_as_name").min.y, field_y);
    press(ImGuiKey_PageDown);
    EXPECT_LT(item("save_as_name").min.y, field_y - 200.0f);
    EXPECT_EQ(focus_key(), "save_as_name");
    EXPECT_EQ(GImGui->ActiveId, GImGui->NavId);  // still being edited
}

// The arrows move the frame to the nearest control that way, from the top
// panel into the page and back, along a line of buttons, and down into the
// grid; a text field being edited keeps Left and Right for its caret, and an
// open list its own keys.
TEST_F(KeyboardTest, ArrowsMoveTheFrameFromPanelToPanelAndAlongLines) {
    write("device_selection.json", R"({"version": 4, "arrays": {"Desk": [{"name": "Mic A"}]}})");
    start();
    frame();
    frame();
    ASSERT_EQ(focus_key(), "⏻ Quit");
    struct Step {
        ImGuiKey key;
        const char* lands_on;
    };
    // At 520 wide: the editor's three buttons on two lines (Save and Auto, then
    // Refresh), the save-as field and its button on one, and each mic row's
    // Name, Zone and Listening pos. over its Load file, Flat cal and In array.
    const Step steps[] = {
        {ImGuiKey_DownArrow, "📋 Copy pairing code"},
        {ImGuiKey_UpArrow, "⏻ Quit"},
        {ImGuiKey_DownArrow, "📋 Copy pairing code"},
        {ImGuiKey_DownArrow, "Start at log-in"},
        {ImGuiKey_DownArrow, "array"},
        {ImGuiKey_DownArrow, "row 0/In array"},
        {ImGuiKey_DownArrow, "row 1/In array"},
        {ImGuiKey_DownArrow, "💾 Save array & restart helper"},
        {ImGuiKey_RightArrow, "♻ Auto (all compatible mics)"},
        {ImGuiKey_RightArrow, "♻ Auto (all compatible mics)"},  // the end of the line
        {ImGuiKey_LeftArrow, "💾 Save array & restart helper"},
        {ImGuiKey_RightArrow, "♻ Auto (all compatible mics)"},
        {ImGuiKey_DownArrow, "🔄 Refresh devices"},
        {ImGuiKey_DownArrow, "save_as_name"},
        {ImGuiKey_DownArrow, "row 0/Zone"},  // the control most under the field
        {ImGuiKey_DownArrow, "row 0/📐 Flat cal"},
        {ImGuiKey_LeftArrow, "row 0/📂 Load file"},
        {ImGuiKey_UpArrow, "row 0/Name"},
    };
    for (const Step& step : steps) {
        press(step.key);
        EXPECT_EQ(focus_key(), step.lands_on) << "after an arrow towards " << step.lands_on;
    }
    EXPECT_FALSE(state_restart_requested());
    // The Name field opened as the frame reached it: Left and Right move its caret.
    type("ab");
    press(ImGuiKey_LeftArrow);
    type("X");
    EXPECT_EQ(focus_key(), "row 0/Name");
    EXPECT_EQ(item("row 0/Name").text, "aXb");
    // An open list keeps its keys.
    ASSERT_TRUE(tab_to("array"));
    press(ImGuiKey_Space);
    frame();
    ASSERT_TRUE(list_open());
    press(ImGuiKey_DownArrow);
    EXPECT_TRUE(list_open());
    press(ImGuiKey_Escape);
    EXPECT_FALSE(list_open());
    EXPECT_EQ(focus_key(), "array");
}

// At the window's own height most of the page is out of view: Down goes to the
// nearest control below, in view or not (the page scrolls to it), never past the
// rest of the device list and the editor's buttons into the grid.
TEST_F(KeyboardTest, DownGoesToTheNearestControlBelowInViewOrNot) {
    write("device_selection.json", R"({"version": 4, "arrays": {"Desk": [{"name": "Mic A"}]}})");
    add_mic("Mic C");
    state().inventory.push_back({"Interface 44k", "doesn't support 1ch @ 48000 Hz F32", 0, false});
    ImGui::GetIO().DisplaySize.y = 620.0f;
    start();
    frame();
    ASSERT_TRUE(tab_to("array"));
    struct Step {
        ImGuiKey key;
        const char* lands_on;
    };
    const Step steps[] = {
        {ImGuiKey_DownArrow, "row 0/In array"},
        {ImGuiKey_DownArrow, "row 1/In array"},
        {ImGuiKey_DownArrow, "row 2/In array"},
        {ImGuiKey_DownArrow, "row 3/In array"},  // the 44.1 kHz mic's, below the view's edge
        {ImGuiKey_DownArrow, "💾 Save array & restart helper"},
        {ImGuiKey_DownArrow, "🔄 Refresh devices"},
        {ImGuiKey_DownArrow, "save_as_name"},
        {ImGuiKey_DownArrow, "row 0/Name"},
        {ImGuiKey_UpArrow, "save_as_name"},
        {ImGuiKey_UpArrow, "🔄 Refresh devices"},
    };
    for (const Step& step : steps) {
        press(step.key);
        EXPECT_EQ(focus_key(), step.lands_on);
        if (focused()) {
            EXPECT_TRUE(fully_visible(*focused())) << step.lands_on << " out of view";
        }
    }
    EXPECT_FALSE(state_restart_requested());
}

// Down from Quit walks the whole page to its last control and Up walks back
// through the same controls to Quit, the page scrolling under the top panel
// (Quit stays above every control of the page, wherever the page is scrolled),
// at both scales and with the Windows-only note in the editor.
// With two mics or three: the nearest control below a single one is not always
// the one Up from below comes back to (two controls side by side), so Up goes
// back the way Down came.
class KeyboardWalkTest : public KeyboardTest,
                         public ::testing::WithParamInterface<std::tuple<const char*, float, int>> {};

TEST_P(KeyboardWalkTest, DownToTheLastControlAndUpBackReachTheSameControls) {
    const auto [platform, scale, mics] = GetParam();
    write("device_selection.json", R"({"version": 4, "arrays": {"Desk": [{"name": "Mic A"}]}})");
    if (mics > 2) add_mic("Mic C");
    state().platform = platform;
    ImGui::GetIO().DisplaySize = ImVec2(520.0f * scale, 620.0f * scale);
    start(true, scale);
    // The log file's line with its button ends the page.
    app().page.log_status = logging::LogStatus{"/tmp/helper.log", std::nullopt, 0, 0, true, true, true, std::nullopt};
    app().page.log_status_at = app().services.now() + std::chrono::hours(1);
    frame();
    frame();
    ASSERT_EQ(focus_key(), "⏻ Quit");
    const std::vector<std::string> down = walk(ImGuiKey_DownArrow);
    const std::vector<std::string> up = walk(ImGuiKey_UpArrow);
    EXPECT_EQ(std::vector<std::string>(up.rbegin(), up.rend()), down);
    EXPECT_EQ(std::count(up.begin(), up.end(), "⏻ Quit"), 1) << "Up went through Quit on its way";
    for (const char* key : {"array", "💾 Save array & restart helper", "🔄 Refresh devices", "save_as_name",
                            "row 0/In array", "row 1/In array", "📋 Copy path"}) {
        EXPECT_NE(std::find(up.begin(), up.end(), key), up.end()) << key << " never reached going up";
    }
    EXPECT_FALSE(state_restart_requested());
    EXPECT_FALSE(app().quit_requested);
}

INSTANTIATE_TEST_SUITE_P(PlatformsAndScales, KeyboardWalkTest,
                         ::testing::Combine(::testing::Values("linux", "windows"), ::testing::Values(1.0f, 1.5f),
                                            ::testing::Values(2, 3)));

// In a window too short to show the grid below the editor, Down reaches the
// grid while it is not drawn at all (the page scrolls to it first) and lands on
// its first control; Up from there goes back where Down began, here the button
// right of the field the nearest way up would give, and the walks through the
// whole page still come back the way they went.
TEST_F(KeyboardTest, UpComesBackOutOfAGridDownBroughtIntoViewFirst) {
    add_mic("Mic C");
    add_mic("Mic D");
    ImGui::GetIO().DisplaySize = ImVec2(520.0f, 260.0f);
    start();
    frame();
    frame();
    ASSERT_TRUE(tab_to("💾 Save as & restart"));
    press(ImGuiKey_DownArrow);
    frame();
    EXPECT_EQ(focus_key().rfind("row 0/", 0), 0u) << focus_key();
    press(ImGuiKey_UpArrow);
    frame();
    EXPECT_EQ(focus_key(), "💾 Save as & restart");

    ASSERT_TRUE(tab_to("⏻ Quit"));
    const std::vector<std::string> down = walk(ImGuiKey_DownArrow);
    const std::vector<std::string> up = walk(ImGuiKey_UpArrow);
    EXPECT_NE(std::find(down.begin(), down.end(), "row 0/Name"), down.end());
    EXPECT_EQ(std::vector<std::string>(up.rbegin(), up.rend()), down);
}

// Escape closes the array list and leaves a field being edited, the text as it
// was; on any other control the frame stays where it is (no outline around the
// page as a whole), and the next Tab goes on from there.
TEST_F(KeyboardTest, EscapeLeavesTheFrameWhereItIs) {
    start();
    frame();
    const std::vector<std::string> order = reading_order();
    auto after = [&](const std::string& key) { return *(std::find(order.begin(), order.end(), key) + 1); };
    for (const std::string key : {"⏻ Quit", "📋 Copy pairing code", "Start at log-in", "row 1/In array",
                                  "row 0/Listening pos.", "row 0/📐 Flat cal"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(tab_to(key));
        press(ImGuiKey_Escape);
        EXPECT_EQ(focus_key(), key);
        press(ImGuiKey_Tab);
        EXPECT_EQ(focus_key(), after(key));
    }
    ASSERT_TRUE(tab_to("row 0/Zone"));
    type("Lane 9");
    press(ImGuiKey_Escape);
    EXPECT_EQ(GImGui->ActiveId, 0u) << "the field still being edited";
    EXPECT_EQ(item("row 0/Zone").text, "");
    EXPECT_EQ(focus_key(), "row 0/Zone");
    press(ImGuiKey_Tab);
    EXPECT_EQ(focus_key(), "row 0/Listening pos.");
    EXPECT_FALSE(app().quit_requested);
}

// Enter picks the highlighted item of the open array list, as Space does.
TEST_F(KeyboardTest, EnterPicksTheHighlightedItemOfTheOpenList) {
    write("device_selection.json", R"({"version": 4, "arrays": {"Desk": [{"name": "Mic A"}]}})");
    start();
    frame();
    ASSERT_TRUE(tab_to("array"));
    press(ImGuiKey_Space);
    frame();
    ASSERT_TRUE(list_open());
    press(ImGuiKey_DownArrow);
    press(ImGuiKey_Enter);
    EXPECT_FALSE(list_open());
    ASSERT_TRUE(app().page.last_action);
    EXPECT_EQ(app().page.last_action->text, "Switching to Desk — restarting the helper…");
    EXPECT_TRUE(state_restart_requested());
}

// The grid's texts behind its sideways scroll (the maker's details, at the
// window's width) are reached with the arrows: Right from Listening pos. goes
// through Cal, Source, Vendor, Product and Serial, the grid scrolling to show
// each; Left comes back to the Zone, clear of the columns that stay. Tab passes
// over the texts, and Escape on a button of the scrolled grid keeps the frame.
TEST_F(KeyboardTest, ArrowsReachTheGridsTextsBehindItsSidewaysScroll) {
    state().descriptors[0].vendor = "Acme Audio Instruments";
    state().descriptors[0].serial = "SN-000123";
    start();
    frame();
    frame();
    ASSERT_FALSE(fully_visible(item("row 0/Acme Audio Instruments"))) << "the window is wide enough to show it";
    ASSERT_TRUE(tab_to("row 0/Listening pos."));
    const char* const texts[] = {"row 0/⚠ no", "row 0/live", "row 0/Acme Audio Instruments", "row 0/Mic A",
                                 "row 0/SN-000123"};
    for (const char* key : texts) {
        press(ImGuiKey_RightArrow);
        EXPECT_EQ(focus_key(), key);
        EXPECT_TRUE(fully_visible(item(key))) << key << " behind the scroll";
    }
    EXPECT_TRUE(item("row 0/live").hover_text.starts_with("Which interleaved slot"));
    press(ImGuiKey_RightArrow);
    EXPECT_EQ(focus_key(), "row 0/SN-000123") << "the row's end";

    press(ImGuiKey_Tab);
    EXPECT_EQ(focus_key(), "row 0/📂 Load file");
    press(ImGuiKey_Escape);
    EXPECT_EQ(focus_key(), "row 0/📂 Load file");
    press(ImGuiKey_Tab, true);
    EXPECT_EQ(focus_key(), "row 0/Listening pos.");
    EXPECT_TRUE(fully_visible(item("row 0/Listening pos.")));
    press(ImGuiKey_RightArrow);
    press(ImGuiKey_RightArrow);
    EXPECT_EQ(focus_key(), "row 0/live");
    for (int i = 0; i < 3; ++i) press(ImGuiKey_LeftArrow);
    EXPECT_EQ(focus_key(), "row 0/Zone");
    EXPECT_TRUE(fully_visible(item("row 0/Zone"))) << "under the Name that stays in view";
    EXPECT_GE(item("row 0/Zone").min.x, item("row 0/Name").max.x);
}

// Right and Left go along a whole grid row and back, the grid scrolling
// sideways both ways: a text field the arrows bring the frame to is not opened
// for typing (the next arrow takes the frame on), until a key types into it.
TEST_F(KeyboardTest, ArrowsGoAlongAGridRowAndBackWithoutOpeningItsFields) {
    state().descriptors[0].vendor = "Acme Audio Instruments International Limited";
    state().descriptors[0].product = "Measurement Microphone Model X";
    state().descriptors[0].serial = "SN-000123";
    start();
    frame();
    frame();
    ASSERT_TRUE(tab_to("row 0/Name"));
    press(ImGuiKey_Escape);  // Tab opened it: out of it, the frame stays
    ASSERT_EQ(GImGui->ActiveId, 0u);
    const std::vector<std::string> row = {"row 0/Name",    "row 0/Zone", "row 0/Listening pos.",
                                          "row 0/⚠ no",    "row 0/live", "row 0/Acme Audio Instruments International Limited",
                                          "row 0/Measurement Microphone Model X",   "row 0/SN-000123"};
    auto step = [&](ImGuiKey key, const std::string& lands_on) {
        press(key);
        frame();  // a sideways scroll settles in the frame after
        EXPECT_EQ(focus_key(), lands_on);
        EXPECT_TRUE(focused() && fully_visible(*focused())) << lands_on << " out of view";
        EXPECT_EQ(GImGui->ActiveId, 0u) << lands_on << " opened for typing";
    };
    for (std::size_t i = 1; i < row.size(); ++i) step(ImGuiKey_RightArrow, row[i]);
    for (std::size_t i = row.size() - 1; i-- > 0;) step(ImGuiKey_LeftArrow, row[i]);
    EXPECT_GE(item("row 0/Zone").min.x, item("row 0/Name").max.x) << "the grid did not scroll back";
    type("x");
    EXPECT_EQ(GImGui->ActiveId, GImGui->NavId) << "typing opens the field the arrows reached";
    EXPECT_EQ(item("row 0/Name").text, "x");
}

// After Enter stored a field, the letters typed next are not lost: a typed
// character opens the focused field with the caret at its end and goes in;
// Space (and Enter) open it the same way, nothing selected, and the Space's
// own character does not go in.
TEST_F(KeyboardTest, TypingIntoAFocusedClosedFieldOpensItAndKeepsTheLetters) {
    start();
    frame();
    ASSERT_TRUE(tab_to("row 0/Name"));
    type("Left");
    press(ImGuiKey_Enter);
    EXPECT_EQ(app().page.last_action->text, "CH0 named “Left”");
    EXPECT_EQ(GImGui->ActiveId, 0u);  // closed, the frame still on it
    EXPECT_EQ(focus_key(), "row 0/Name");

    type("y");
    EXPECT_EQ(GImGui->ActiveId, GImGui->NavId);
    EXPECT_EQ(item("row 0/Name").text, "Lefty");
    type("z");
    press(ImGuiKey_Enter);
    EXPECT_EQ(app().page.last_action->text, "CH0 named “Leftyz”");

    // Space opens it: the character its key brings in the next frame is not
    // typed, and the next letter is added, not put in place of the name.
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[ImGuiKey_Space] = true;
    frame();
    io.KeysDown[ImGuiKey_Space] = false;
    io.AddInputCharacter(' ');
    frame();
    EXPECT_EQ(GImGui->ActiveId, GImGui->NavId);
    type("!");
    EXPECT_EQ(item("row 0/Name").text, "Leftyz!");
    press(ImGuiKey_Enter);
    press(ImGuiKey_Enter);  // Enter opens it again, the same way
    type("?");
    EXPECT_EQ(item("row 0/Name").text, "Leftyz!?");
}

// Controls that cannot be used now are stops too, and show why when the frame
// is on them, without taking a press; a button whose label changes keeps the frame.
TEST_F(KeyboardTest, ControlsThatCannotBeUsedShowWhyAndTheFrameStaysWhereItWas) {
    state().inventory.push_back({"Interface 44k", "doesn't support 1ch @ 48000 Hz F32", 0, false});
    start();
    frame();
    ASSERT_TRUE(tab_to("row 2/In array"));
    const DrawnItem& box = item("row 2/In array");
    EXPECT_FALSE(box.enabled);
    EXPECT_EQ(box.hover_text, "Not usable: doesn't support 1ch @ 48000 Hz F32");
    EXPECT_TRUE(box.tooltip) << "its reason shows while the frame is on it";
    press(ImGuiKey_Space);
    press(ImGuiKey_Enter);
    EXPECT_FALSE(item("row 2/In array").checked);
    EXPECT_FALSE(app().page.picker_rows[2].picked);

    ASSERT_TRUE(tab_to("row 0/✅ In array"));
    press(ImGuiKey_Space);
    EXPECT_EQ(app().page.last_action->text, "CH 0 excluded from the spatial average");
    frame();
    EXPECT_EQ(focus_key(), "row 0/🚫 Excluded");
    press(ImGuiKey_Tab);
    EXPECT_EQ(focus_key(), "row 1/Name");
    press(ImGuiKey_Tab, true);
    press(ImGuiKey_Space);
    EXPECT_EQ(app().page.last_action->text, "CH 0 included in the spatial average");
    frame();
    EXPECT_EQ(focus_key(), "row 0/✅ In array");
}

// The hover text of the control the keyboard is on sits beside it, below or,
// with no room below, above: never over the control or its focus frame, and
// inside the window, at every scale.
TEST_F(KeyboardTest, HoverTextsOfTheFocusedControlLeaveItAndItsFrameInView) {
    start();
    for (const float scale : {1.0f, 1.5f, 2.0f}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        ImGui::GetIO().DisplaySize = ImVec2(520.0f * scale, 620.0f * scale);
        set_app_scale(app(), scale);
        frame();
        frame();
        for (const char* key : {"♻ Auto (all compatible mics)", "🔄 Refresh devices", "row 0/📐 Flat cal", "row 0/Zone",
                                "row 1/Zone", "⏻ Quit"}) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(tab_to(key));
            frame();
            const DrawnItem& d = item(key);
            ASSERT_TRUE(d.tooltip);
            // The frame stands up to 5 pixels off the control.
            const ImRect framed(d.min.x - 5.0f, d.min.y - 5.0f, d.max.x + 5.0f, d.max.y + 5.0f);
            const ImRect tip(d.tooltip_min, d.tooltip_max);
            EXPECT_FALSE(tip.Overlaps(framed)) << "tooltip " << tip.Min.y << ".." << tip.Max.y << ", control "
                                               << framed.Min.y << ".." << framed.Max.y;
            const ImVec2 display = ImGui::GetIO().DisplaySize;
            EXPECT_TRUE(ImRect(0.0f, 0.0f, display.x, display.y).Contains(tip));
        }
    }
}

// The hover texts of a grid row's line of fields and texts (the device's name
// on Name, what a zone is on Zone, the Source's) leave the row's buttons under
// them in view, whether the keyboard's frame or the pointer is on the field,
// at every scale.
TEST_F(KeyboardTest, HoverTextsOfARowsFieldsLeaveItsButtonsInView) {
    start();
    ImGuiIO& io = ImGui::GetIO();
    // The frame onto `key`: Tab, or for a text Right from the row's Listening pos.
    auto reach = [&](const std::string& row, const std::string& key) {
        if (key != "live") return tab_to(row + "/" + key);
        if (!tab_to(row + "/Listening pos.")) return false;
        press(ImGuiKey_RightArrow);
        press(ImGuiKey_RightArrow);
        return focus_key() == row + "/" + key;
    };
    for (const float scale : {1.0f, 1.5f, 2.0f}) {
        io.DisplaySize = ImVec2(520.0f * scale, 620.0f * scale);
        set_app_scale(app(), scale);
        frame();
        frame();
        for (const std::string row : {"row 0", "row 1"}) {
            for (const std::string key : {"Name", "Zone", "Listening pos.", "live"}) {
                for (const bool pointer : {false, true}) {
                    SCOPED_TRACE(row + "/" + key + (pointer ? " under the pointer" : " with the frame") +
                                 " at scale " + std::to_string(scale));
                    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
                    ASSERT_TRUE(reach(row, key));
                    press(ImGuiKey_Escape);  // a field Tab opened closes; the frame stays
                    if (pointer) {
                        const ImVec2 at = item(row + "/" + key).min;
                        io.MousePos = ImVec2(at.x + 4.0f, at.y + 4.0f);
                        frame();
                        io.MousePos = ImVec2(at.x + 6.0f, at.y + 5.0f);
                        frame();
                    }
                    frame();
                    const DrawnItem& field = item(row + "/" + key);
                    ASSERT_TRUE(field.tooltip);
                    const ImRect tip(field.tooltip_min, field.tooltip_max);
                    EXPECT_FALSE(tip.Overlaps(ImRect(field.min, field.max)));
                    for (const std::string button : {"📂 Load file", "📐 Flat cal", "✅ In array"}) {
                        const DrawnItem& b = item(row + "/" + button);
                        EXPECT_FALSE(tip.Overlaps(ImRect(b.min, b.max))) << button << " covered";
                    }
                    EXPECT_TRUE(ImRect(ImVec2(0.0f, 0.0f), io.DisplaySize).Contains(tip));
                }
            }
        }
    }
}

}  // namespace
}  // namespace cvsb::ui
