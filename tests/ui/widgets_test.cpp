#include "ui/widgets.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui_internal.h>  // ImRect

#include "ui/app.hpp"
#include "ui/mic_fixture.hpp"

namespace cvsb::ui {
namespace {

// The window of two mics at its own size, driven by keys or the pointer.
class HoverTextTest : public testing_support::MicFixture {
protected:
    void SetUp() override {
        MicFixture::SetUp();
        add_mic("Mic A");
        add_mic("Mic B");
    }
    std::string focus_key() const { return focused() ? focused()->key : "(none)"; }
    bool tab_to(const std::string& key) {
        for (int i = 0; i < 200 && focus_key() != key; ++i) press(ImGuiKey_Tab);
        return focus_key() == key;
    }
    const DrawnItem* item(const std::string& key) const {
        for (const DrawnItem& d : drawn()) {
            if (d.key == key) return &d;
        }
        return nullptr;
    }
    // The message line's text as drawn in the last frame (the last thing drawn).
    const DrawnItem* message() const {
        for (auto it = drawn().rbegin(); it != drawn().rend(); ++it) {
            if (it->kind == DrawnItem::Kind::Label && (it->text.starts_with("✅ ") || it->text.starts_with("❌ "))) {
                return &*it;
            }
        }
        return nullptr;
    }
    void pointer_at(ImVec2 at) {
        ImGui::GetIO().MousePos = at;
        frame();
    }
    void click() {
        ImGui::GetIO().MouseDown[0] = true;
        frame();
        ImGui::GetIO().MouseDown[0] = false;
        frame();
    }
};

// A control pressed from the keyboard: its hover text steps aside for as long
// as the frame stays on it, so what the press changed (the row's Cal, the
// message line) is not under it; once the frame has left and come back it
// shows again. No hover text ever covers the message line.
TEST_F(HoverTextTest, APressedControlsHoverTextStepsAsideFromTheKeyboard) {
    start();
    for (const float scale : {1.0f, 1.5f}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        ImGui::GetIO().DisplaySize = ImVec2(520.0f * scale, 620.0f * scale);
        set_app_scale(app(), scale);
        app().page.last_action.reset();
        frame();
        frame();
        const std::string flat = "row 1/📐 Flat cal";
        ASSERT_TRUE(tab_to(flat));
        frame();
        ASSERT_TRUE(item(flat)->tooltip) << "its hover text beside the frame before the press";
        press(ImGuiKey_Space);
        frame();
        EXPECT_EQ(focus_key(), flat);
        EXPECT_FALSE(item(flat)->tooltip) << "stepped aside once pressed";
        const DrawnItem* result = message();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->text, "✅ Flat calibration active for CH 1 — no frequency correction applied");
        for (const DrawnItem& d : drawn()) {
            if (!d.tooltip) continue;
            EXPECT_FALSE(ImRect(d.tooltip_min, d.tooltip_max).Overlaps(ImRect(result->min, result->max))) << d.key;
        }
        press(ImGuiKey_Tab);
        press(ImGuiKey_Tab, true);
        frame();
        ASSERT_EQ(focus_key(), flat);
        EXPECT_TRUE(item(flat)->tooltip) << "back once the frame has left it";

        // The hover texts of the controls nearest the window's foot keep above
        // the message line.
        for (const char* key : {"row 1/Zone", "row 0/Zone", "🔄 Refresh devices"}) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(tab_to(key));
            frame();
            const DrawnItem* d = item(key);
            ASSERT_TRUE(d->tooltip);
            EXPECT_LE(d->tooltip_max.y, message()->min.y);
        }
    }
}

// A long message that makes the message line taller never covers the control
// the keyboard is on: the page scrolls it back into view.
TEST_F(HoverTextTest, AGrowingMessageLineLeavesTheFocusedControlInView) {
    start();
    ImGui::GetIO().DisplaySize = ImVec2(520.0f, 620.0f);
    frame();
    // Tab scrolls the page just enough to show a control below the view: it
    // sits at the view's foot.
    const std::string key = "💾 Save as & restart";
    ASSERT_TRUE(tab_to(key));
    frame();
    const float foot_before = item(key)->max.y;
    app().page.last_action = ActionStatus{true, "Save failed: " + std::string(200, 'x'), {}};
    for (int i = 0; i < 4; ++i) frame();
    ASSERT_NE(message(), nullptr);
    EXPECT_GT(message()->max.y - message()->min.y, 1.5f * ImGui::GetFontSize()) << "the line grew";
    EXPECT_GT(foot_before + 8.0f, message()->min.y) << "the control was where the line grew";
    EXPECT_EQ(focus_key(), key);
    EXPECT_LT(item(key)->max.y, message()->min.y);
}

// A hover text the press brought is news, not what was in the way: unticking a
// running mic from the keyboard shows its new status's reason beside the box at once
// (where the Status column is too narrow to show it whole).
TEST_F(HoverTextTest, AHoverTextThePressBroughtShowsAtOnce) {
    start();
    ImGui::GetIO().DisplaySize = ImVec2(520.0f, 620.0f);
    frame();
    const std::string tick = "row 1/In array";
    ASSERT_TRUE(tab_to(tick));
    frame();
    EXPECT_FALSE(item(tick)->tooltip) << "a capturing mic's box has nothing to say";
    press(ImGuiKey_Space);
    frame();
    ASSERT_TRUE(app().state->excluded_channels->snapshot()[1]);
    const bool shown_whole = std::any_of(drawn().begin(), drawn().end(), [](const DrawnItem& d) {
        return d.text == "muted now — drops from array on save" && d.shown.empty();
    });
    if (!shown_whole) {
        EXPECT_TRUE(item(tick)->tooltip);
        EXPECT_EQ(item(tick)->hover_text, "muted now — drops from array on save");
    }
}

// The same with the pointer: a click takes the hover text away while the
// pointer stays on the button; it comes back once the pointer has left.
TEST_F(HoverTextTest, APressedControlsHoverTextStepsAsideFromThePointer) {
    start();
    ImGui::GetIO().DisplaySize = ImVec2(520.0f, 620.0f);
    frame();
    frame();
    const std::string flat = "row 0/📐 Flat cal";
    ASSERT_TRUE(tab_to(flat));  // brings it into view
    const ImVec2 at((item(flat)->min.x + item(flat)->max.x) * 0.5f, (item(flat)->min.y + item(flat)->max.y) * 0.5f);
    pointer_at(ImVec2(at.x + 1.0f, at.y));
    pointer_at(at);
    ASSERT_TRUE(item(flat)->tooltip);
    click();
    frame();
    EXPECT_TRUE(app().state->has_cal->snapshot()[0]) << "the click pressed it";
    EXPECT_FALSE(item(flat)->tooltip);
    pointer_at(ImVec2(at.x, at.y + 1.0f));
    EXPECT_FALSE(item(flat)->tooltip) << "while the pointer stays on it";
    pointer_at(ImVec2(2.0f, 2.0f));
    pointer_at(at);
    EXPECT_TRUE(item(flat)->tooltip);
    EXPECT_LE(item(flat)->tooltip_max.y, message()->min.y) << "above the message line";
}

}  // namespace
}  // namespace cvsb::ui
