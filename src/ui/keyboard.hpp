// The window from the keyboard, on top of Dear ImGui's keyboard navigation
// (Space presses, Escape closes a list). ImGui 1.86's Tab only cycles text
// fields within one panel, and its arrows stay within one panel; here Tab and
// Shift+Tab go through every control of the window in reading order (top
// panel, then down the page; a mic row's fields before its buttons),
// scrolling the next one into view and opening a text field for typing, and
// the arrows move to the nearest control that way, from panel to panel, in
// view or not (it is scrolled into view), as the controls lie unscrolled (the
// top panel above the whole page), and an arrow the other way goes back the
// way they came; a text field they reach stays closed, so the next arrow moves
// on from it. In a grid the arrows also stop on the
// texts of a row (Tab passes over them), and a grid scrolled sideways scrolls
// to show the cell the frame goes to. Controls that cannot be used now are
// stops too: their hover text says why. Enter presses the focused control as
// Space does (a text field's own Enter ends its editing; in an open list it
// picks the highlighted item); Space, Enter or a typed character opens a
// focused text field that is not being edited, with the caret at its end (the
// character typed in). Escape closes a list and leaves a text field; elsewhere
// the frame stays where it is. PageUp, PageDown, Home and End scroll the page
// unless a list is open; Home and End move within a text field being edited.
// A window that opens with the pointer outside it shows the focus frame on its
// first control until the mouse is used in it.
// The focus frame is ImGui's navigation highlight, in the theme's accent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

struct ImGuiWindow;

namespace cvsb::ui {

// A control Tab stops at, as drawn in the last frame. A group is a part of the
// page that was out of view and so not drawn (the Microphones grid): Tab scrolls
// it into view and goes on into its controls in the next frame.
struct FocusStop {
    ImGuiID id = 0;
    ImGuiWindow* window = nullptr;
    ImVec2 min, max;  // on the screen
    bool text_field = false;
    bool group = false;
    bool disabled = false;  // shows the frame and its hover text; a press does nothing
    bool text = false;      // a text the arrows stop on (a grid's cell); Tab passes over it
    // How far its window's sideways scroll moved it (a grid's scrolling
    // columns), and how far the up and down scroll of its windows did (the
    // page's): the arrows compare places as if nothing were scrolled, so the
    // top panel stays above the whole page and a grid's cells keep their order.
    float shift_x = 0.0f;
    float shift_y = 0.0f;
    // The part of the screen where its window shows it (in a grid scrolled
    // sideways, right of the columns that stay); empty: the window's whole view.
    ImVec2 view_min{}, view_max{};
};
using FocusRing = std::vector<FocusStop>;

enum class PageScroll : std::uint8_t { None, PageUp, PageDown, Home, End };

enum class ArrowWay : std::uint8_t { Up, Down, Left, Right };

// What the keyboard keeps between frames.
struct KeyboardState {
    FocusRing ring;  // the stops of the last frame, in drawing order
    // A Tab (or an arrow) that went into a group, to finish once the group is drawn.
    struct PendingTab {
        ImGuiID from = 0;
        bool backwards = false;
        int frames_left = 0;
        bool open_field = true;  // a Tab's: the text field it ends on opens
        bool arrow = false;      // an arrow's: its trail ends where it lands
    };
    std::optional<PendingTab> pending;
    // The arrows' way back: where each arrow move began and its way, while only
    // arrows moved the frame; an arrow the other way goes back to where the last
    // move began, so Down and then Up go through the same controls.
    struct ArrowStep {
        ImGuiID from = 0;
        ArrowWay way = ArrowWay::Up;
    };
    std::vector<ArrowStep> trail;
    ImGuiID trail_end = 0;  // where the last arrow move put the frame
    // End holds the page at its bottom while what comes into view settles (the
    // grid is taller drawn than guessed out of view).
    int end_frames = 0;
    // A closed text field the keys open in this frame: the caret goes to the
    // end of its text (nothing selected) and `typed` goes in there.
    struct FieldOpening {
        ImGuiID id = 0;
        std::string typed;
        bool done = false;  // the field has taken it
    };
    std::optional<FieldOpening> opening;
    bool swallow_space = false;  // the character of the Space that opened a field comes next
    // The window opened (or was shown again): the frame goes on the first stop
    // once one is drawn (within this many frames), unless the pointer is in the window.
    int opened = 3;
    // The frame sits where the opening put it and no key was pressed since: a
    // mouse used in the window takes it away, and hover texts wait for a key.
    bool frame_from_opening = false;
    // Work left for the next frames: they should come at once.
    bool busy() const { return pending.has_value() || end_frames > 0 || opened > 0; }
    // Hover texts follow the focus frame (once the keyboard put it there).
    bool focus_tooltips() const { return !frame_from_opening; }
};

// Turns this frame's keys into focus moves and presses, with the stops the
// last frame drew. Call after ImGui::NewFrame, before anything is drawn; the
// result is the scroll the page should make (apply_page_scroll).
PageScroll handle_keyboard(KeyboardState& state);

// Inside the scrolling page's window: scrolls it as asked.
void apply_page_scroll(KeyboardState& state, PageScroll scroll);

// The window was shown again: the frame goes on its first stop as when it opened.
void window_reopened(KeyboardState& state);

// The control the keyboard focus frame is on, or 0.
ImGuiID keyboard_focus();

}  // namespace cvsb::ui
