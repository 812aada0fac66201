#include "platform/gui_input.hpp"

#include <cfloat>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "platform/gui_window.hpp"

namespace cvsb::platform {
namespace {

// The window system's codes the queue is fed (GLFW's).
constexpr int kEnter = 257;
constexpr int kBackspace = 259;
constexpr int kA = 65;
constexpr int kV = 86;
constexpr int kLeftCtrl = 341;
constexpr ModifierKeys kModifiers{kLeftCtrl, 345, 340, 344, 342, 346, 343, 347};

// An ImGui context with one window holding a text field and a button, driven
// frame by frame through an InputQueue as the window shell drives it.
class InputQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(400.0f, 300.0f);
        io.DeltaTime = 1.0f / 20.0f;
        io.IniFilename = nullptr;
        io.KeyMap[ImGuiKey_Enter] = kEnter;
        io.KeyMap[ImGuiKey_Backspace] = kBackspace;
        io.KeyMap[ImGuiKey_A] = kA;
        io.KeyMap[ImGuiKey_V] = kV;
        io.GetClipboardTextFn = [](void*) { return "Lane 2:L"; };
        io.Fonts->AddFontDefault();
        io.Fonts->Build();
        io.MousePos = ImVec2(1.0f, 1.0f);
    }
    void TearDown() override { ImGui::DestroyContext(context_); }

    // One frame; true when it has events left for the next.
    bool frame() {
        ImGuiIO& io = ImGui::GetIO();
        const bool more = queue_.feed(io);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("input test", nullptr, ImGuiWindowFlags_NoDecoration);
        if (focus_field_) {
            ImGui::SetKeyboardFocusHere();
            focus_field_ = false;
        }
        if (ImGui::InputText("##field", &text_, ImGuiInputTextFlags_EnterReturnsTrue)) ++entered_;
        if (ImGui::Button("Press me", ImVec2(100.0f, 30.0f))) ++clicked_;
        button_min_ = ImGui::GetItemRectMin();
        ImGui::End();
        ImGui::Render();
        return more;
    }
    // The field has the keyboard focus from the second frame on.
    void focus_field() {
        frame();
        frame();
    }
    // Frames until the queue is empty (as the shell asks for them at once).
    int frames_until_drained() {
        int n = 0;
        while (frame() && n < 50) ++n;
        return n + 1;
    }
    void type(std::string_view s) {
        for (char c : s) queue_.push(InputEvent::text(static_cast<unsigned char>(c)));
    }
    void tap(int key) {
        queue_.push(InputEvent::key(key, true));
        queue_.push(InputEvent::key(key, false));
    }

    ImGuiContext* context_ = nullptr;
    InputQueue queue_{kModifiers};
    std::string text_;
    bool focus_field_ = true;
    int entered_ = 0;
    int clicked_ = 0;
    ImVec2 button_min_{};
};

// What xdotool does between two frames of software GL: a character and Enter,
// pressed and released, all before ImGui looks.
TEST_F(InputQueueTest, QuickEnterAfterTypingIsSeen) {
    focus_field();
    type("g");
    tap(kEnter);
    EXPECT_GE(frames_until_drained(), 2);  // Enter's press and release land in frames of their own
    EXPECT_EQ(text_, "g");
    EXPECT_EQ(entered_, 1);
}

// The same events handed to ImGui at once, as the backend did: the press and
// its release cancel out within the frame and Enter is never seen.
TEST_F(InputQueueTest, WithoutTheQueueAQuickEnterIsLost) {
    focus_field();
    ImGuiIO& io = ImGui::GetIO();
    io.AddInputCharacter('g');
    io.KeysDown[kEnter] = true;  // press ...
    io.KeysDown[kEnter] = false;  // ... and release before the frame
    frame();
    frame();
    EXPECT_EQ(text_, "g");
    EXPECT_EQ(entered_, 0);
}

TEST_F(InputQueueTest, BurstOfKeysAndCharactersKeepsItsOrder) {
    focus_field();
    type("ab");
    tap(kBackspace);
    type("c");
    tap(kEnter);
    type("d");  // typed after Enter: the field has left editing by then
    frames_until_drained();
    EXPECT_EQ(entered_, 1);
    EXPECT_EQ(text_, "ac");
}

TEST_F(InputQueueTest, QuickCtrlVPastes) {
    focus_field();
    queue_.push(InputEvent::key(kLeftCtrl, true));
    tap(kV);
    queue_.push(InputEvent::key(kLeftCtrl, false));
    frames_until_drained();
    EXPECT_EQ(text_, "Lane 2:L");
    EXPECT_FALSE(ImGui::GetIO().KeyCtrl);
}

// Ctrl reached the window a frame before A, and was let go right after it:
// still Ctrl+A (the release waits for a frame after A's press).
TEST_F(InputQueueTest, CtrlLetGoRightAfterTheLetterStillCounts) {
    focus_field();
    type("old");
    frames_until_drained();
    queue_.push(InputEvent::key(kLeftCtrl, true));
    frame();
    queue_.push(InputEvent::key(kA, true));
    queue_.push(InputEvent::key(kLeftCtrl, false));
    queue_.push(InputEvent::key(kA, false));
    type("z");
    frames_until_drained();
    EXPECT_EQ(text_, "z");
}

// A click made while the pointer passes over a button lands on the button,
// even when the pointer has moved on before the next frame.
TEST_F(InputQueueTest, ClickLandsWhereItWasAimed) {
    focus_field_ = false;  // (a click outside an active field only ends its editing)
    frame();
    const ImVec2 aim(button_min_.x + 10.0f, button_min_.y + 10.0f);
    queue_.push(InputEvent::pointer(aim.x, aim.y));
    queue_.push(InputEvent::button(0, true));
    queue_.push(InputEvent::button(0, false));
    queue_.push(InputEvent::pointer(390.0f, 290.0f));
    // The backend polls where the pointer is now, every frame.
    int n = 0;
    bool more = true;
    while (more && n++ < 10) {
        ImGui::GetIO().MousePos = ImVec2(390.0f, 290.0f);
        more = frame();
    }
    EXPECT_EQ(clicked_, 1);
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);
}

// A click whose pointer then left the window, onto another window, before the
// frames that take it: the backend polls no place for the pointer (it is over
// no window of ours, which has lost the keyboard too), and the click still
// lands where it was made, whether the pointer's way out was reported as a move
// or only as its leaving.
TEST_F(InputQueueTest, ClickLandsWhereItWasAimedAfterThePointerLeftTheWindow) {
    for (const bool move_out : {true, false}) {
        SCOPED_TRACE(move_out ? "left with a move" : "left without a move");
        clicked_ = 0;
        focus_field_ = false;
        frame();
        const ImVec2 aim(button_min_.x + 10.0f, button_min_.y + 10.0f);
        queue_.push(InputEvent::pointer(aim.x, aim.y));
        queue_.push(InputEvent::button(0, true));
        queue_.push(InputEvent::button(0, false));
        if (move_out) queue_.push(InputEvent::pointer(5.0f, 5.0f));
        int n = 0;
        bool more = true;
        while (more && n++ < 10) {
            ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
            more = frame();
        }
        EXPECT_EQ(clicked_, 1);
        EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);
        ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        frame();
        EXPECT_FALSE(ImGui::IsMousePosValid()) << "once the click is in, the pointer is where the backend says";
    }
}

// Keys typed after the pointer left the window (no move event tells that) do
// not bring the pointer back to where it last moved: the mouse stays unused,
// so the keyboard's focus keeps its hover texts.
TEST_F(InputQueueTest, KeysWaitingLeaveThePolledPointerAlone) {
    focus_field_ = false;
    ImGui::GetIO().MousePos = ImVec2(100.0f, 100.0f);
    queue_.push(InputEvent::pointer(100.0f, 100.0f));
    EXPECT_FALSE(frame());
    const ImVec2 outside(-40.0f, 700.0f);
    for (int k : {kA, kA, kBackspace}) tap(k);
    int n = 0;
    bool more = true;
    while (more && n++ < 10) {
        ImGui::GetIO().MousePos = outside;  // the backend polls where the pointer is now
        more = frame();
        EXPECT_EQ(ImGui::GetIO().MousePos.x, outside.x) << "frame " << n;
        EXPECT_EQ(ImGui::GetIO().MouseDelta.x, n == 1 ? outside.x - 100.0f : 0.0f) << "frame " << n;
    }
    EXPECT_GT(n, 2);
}

TEST_F(InputQueueTest, EventsThatChangeNothingTakeNoFrame) {
    frame();
    queue_.push(InputEvent::key(kEnter, false));  // already up
    queue_.push(InputEvent::button(0, false));
    queue_.push(InputEvent::key(-1, true));      // no such key
    queue_.push(InputEvent::button(7, true));    // a button ImGui does not know
    EXPECT_FALSE(frame());
    EXPECT_TRUE(queue_.empty());
}

// After a frame: what must come at once comes at once; a held key paces frames
// for its repeats; a shown window waits up to the check interval and then asks
// whether what it shows changed; a hidden one waits for input alone.
TEST(PlanFrameWait, WhatBringsTheNextFrame) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        FrameState state;
        bool now;
        std::optional<std::chrono::milliseconds> limit;
        bool check;
    };
    const Case cases[] = {
        {"shown, idle", {true, false, false, false, 0, false}, false, 500ms, true},
        {"hidden, idle", {false, false, false, false, 0, false}, false, std::nullopt, false},
        {"a frame that could not be shown", {true, true, false, false, 0, false}, true, std::nullopt, false},
        {"the application is busy", {true, false, true, false, 0, false}, true, std::nullopt, false},
        {"hidden, input queued", {false, false, false, true, 0, false}, true, std::nullopt, false},
        {"frames owed after input", {true, false, false, false, 1, false}, true, std::nullopt, false},
        {"a key held, shown", {true, false, false, false, 0, true}, false, kKeyRepeatFrame, false},
        {"a key held, hidden", {false, false, false, false, 0, true}, false, kKeyRepeatFrame, false},
        {"not shown yet, idle", {false, false, false, false, 0, false, true}, true, std::nullopt, false},
        {"first show put off", {false, false, false, false, 0, false, true, true}, false, kShowPutOffLook, false},
    };
    for (const Case& c : cases) {
        const FrameWait w = plan_frame_wait(c.state, 500ms);
        EXPECT_EQ(w.now, c.now) << c.what;
        EXPECT_EQ(w.limit, c.limit) << c.what;
        EXPECT_EQ(w.check_shown, c.check) << c.what;
    }
}

// A window is first shown after a frame drawn whole, never before: not while
// the atlas lacks characters the frame wanted, nor while the layout settles;
// and only once.
TEST(FirstShow, OnlyAfterAFrameDrawnWhole) {
    struct Case {
        const char* what;
        FrameState state;
        bool due;
    };
    const Case cases[] = {
        {"drawn whole", {false, false, false, false, 0, false, true}, true},
        {"characters missing", {false, true, false, false, 0, false, true}, false},
        {"layout settling", {false, false, false, false, 1, false, true}, false},
        {"the application busy", {false, false, true, false, 0, false, true}, true},
        {"shown already", {true, false, false, false, 0, false, false}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(first_show_due(c.state), c.due) << c.what;
}

}  // namespace
}  // namespace cvsb::platform
