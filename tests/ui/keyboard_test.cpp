#include "ui/keyboard.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

    // The controls of the last frame, in drawing order.
    std::vector<std::string> controls() const {
        std::vector<std::string> keys;
        for (const DrawnItem& d : drawn()) {
            using K = DrawnItem::Kind;
            const bool control = d.kind == K::Button || d.kind == K::Combo || d.kind == K::TextField ||
                                 d.kind == K::Radio || (d.kind == K::Checkbox && d.enabled);
            if (control) keys.push_back(d.key);
        }
        return keys;
    }
    std::string focus_key() const { return focused() ? focused()->key : "(none)"; }
    bool state_restart_requested() { return app().state->restart_requested->load(); }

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

TEST_F(KeyboardTest, TabVisitsEveryControlInDrawingOrderAndWrapsBothWays) {
    start();
    frame();
    frame();
    const std::vector<std::string> order = controls();
    ASSERT_GT(order.size(), 15u);
    EXPECT_EQ(order.front(), "⏻ Quit");  // the top panel first, then down the page
    EXPECT_EQ(focused(), nullptr);       // no focus frame until the keyboard is used
    for (const std::string& key : order) {
        press(ImGuiKey_Tab);
        EXPECT_EQ(focus_key(), key);
    }
    press(ImGuiKey_Tab);
    EXPECT_EQ(focus_key(), order.front());
    press(ImGuiKey_Tab, true);
    EXPECT_EQ(focus_key(), order.back());
    press(ImGuiKey_Tab, true);
    EXPECT_EQ(focus_key(), order[order.size() - 2]);
    EXPECT_FALSE(app().quit_requested);  // passing over Quit presses nothing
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
    const auto order = controls();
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
    EXPECT_TRUE(item(last_note).fully_visible());
    const float at_end = item(last_note).min.y;
    press(ImGuiKey_PageUp);
    EXPECT_GT(item(last_note).min.y, at_end + 300.0f);
    press(ImGuiKey_Home);
    EXPECT_EQ(item("Helper status").min.y, top);

    // Tab far down the page scrolls the control into view.
    ASSERT_TRUE(tab_to("row 1/📐 Flat cal"));
    EXPECT_TRUE(item("row 1/📐 Flat cal").fully_visible());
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

}  // namespace
}  // namespace cvsb::ui
