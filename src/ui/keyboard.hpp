// The window from the keyboard, on top of Dear ImGui's keyboard navigation
// (arrows move the focus, Space presses, Escape closes a list). ImGui 1.86's
// Tab only cycles text fields within one panel; here Tab and Shift+Tab go
// through every control of the window in the order the page draws them (top
// panel, then down the page), scrolling the next one into view and opening a
// text field for typing. Enter presses the focused control as Space does (a
// text field's own Enter ends its editing). PageUp, PageDown, Home and End
// scroll the page unless a list is open; Home and End move within a text field
// being edited.
// The focus frame is ImGui's navigation highlight, in the theme's accent.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace cvsb::ui {

// A control Tab stops at, as drawn in the last frame. A group is a part of the
// page that was out of view and so not drawn (the Microphones grid): Tab scrolls
// it into view and goes on into its controls in the next frame.
struct FocusStop {
    ImGuiID id = 0;
    ImGuiWindow* window = nullptr;
    ImRect rect;
    bool text_field = false;
    bool group = false;
};
using FocusRing = std::vector<FocusStop>;

enum class PageScroll : std::uint8_t { None, PageUp, PageDown, Home, End };

// What the keyboard keeps between frames.
struct KeyboardState {
    FocusRing ring;  // the stops of the last frame, in drawing order
    // A Tab that went into a group, to finish once the group is drawn.
    struct PendingTab {
        ImGuiID from = 0;
        bool backwards = false;
        int frames_left = 0;
    };
    std::optional<PendingTab> pending;
    // End holds the page at its bottom while what comes into view settles (the
    // grid is taller drawn than guessed out of view).
    int end_frames = 0;
    // Work left for the next frames: they should come at once.
    bool busy() const { return pending.has_value() || end_frames > 0; }
};

// Turns this frame's keys into focus moves and presses, with the stops the
// last frame drew. Call after ImGui::NewFrame, before anything is drawn; the
// result is the scroll the page should make (apply_page_scroll).
PageScroll handle_keyboard(KeyboardState& state);

// Inside the scrolling page's window: scrolls it as asked.
void apply_page_scroll(KeyboardState& state, PageScroll scroll);

// The control the keyboard focus frame is on, or 0.
ImGuiID keyboard_focus();

}  // namespace cvsb::ui
