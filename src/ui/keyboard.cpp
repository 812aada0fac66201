#include "ui/keyboard.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui_internal.h>

namespace cvsb::ui {
namespace {

ImRect rect_of(const FocusStop& stop) { return ImRect(stop.min, stop.max); }

bool pressed(ImGuiKey key, bool repeat) { return ImGui::IsKeyPressed(ImGui::GetIO().KeyMap[key], repeat); }

const FocusStop* stop_of(const FocusRing& ring, ImGuiID id) {
    if (id == 0) return nullptr;
    auto it = std::find_if(ring.begin(), ring.end(), [&](const FocusStop& s) { return s.id == id; });
    return it == ring.end() ? nullptr : &*it;
}

// Moves the focus frame onto `stop`: the field being edited lets go (and so
// commits), the stop comes into view, and a text field opens for typing.
void focus(const FocusStop& stop) {
    ImGuiContext& g = *GImGui;
    if (g.ActiveId != 0) ImGui::ClearActiveID();
    ImGui::SetFocusID(stop.id, stop.window);
    stop.window->NavRectRel[g.NavLayer] = ImGui::WindowRectAbsToRel(stop.window, rect_of(stop));
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
    ImGui::ScrollToRectEx(stop.window, rect_of(stop), ImGuiScrollFlags_KeepVisibleEdgeY);
    if (stop.text_field && !stop.disabled) {
        g.NavActivateInputId = stop.id;
        g.NavActivateFlags = ImGuiActivateFlags_PreferInput;
    }
}

constexpr int kGroupFrames = 3;  // a group scrolled into view is drawn within this many frames
constexpr int kEndFrames = 6;    // for the page's height to settle after End

// Goes to `stop`; a group is first scrolled into view, and the move goes on
// into its controls once they are drawn, as a Tab from `from` would.
void go_to(KeyboardState& state, const FocusStop& stop, ImGuiID from, bool backwards, int frames_left) {
    if (!stop.group) {
        focus(stop);
        return;
    }
    ImGui::ScrollToRectEx(stop.window, rect_of(stop), ImGuiScrollFlags_KeepVisibleEdgeY);
    if (frames_left > 0) state.pending = KeyboardState::PendingTab{from, backwards, frames_left - 1};
}

// The next stop from `from` (the first or last when `from` is none of them).
void tab_from(KeyboardState& state, ImGuiID from, bool backwards, int frames_left) {
    const FocusRing& ring = state.ring;
    state.pending.reset();
    if (ring.empty()) return;
    const auto n = static_cast<std::ptrdiff_t>(ring.size());
    std::ptrdiff_t next = backwards ? n - 1 : 0;
    if (const FocusStop* at = stop_of(ring, from)) {
        const std::ptrdiff_t i = at - ring.data();
        next = ((backwards ? i - 1 : i + 1) % n + n) % n;
    }
    go_to(state, ring[static_cast<std::size_t>(next)], from, backwards, frames_left);
}

void tab(KeyboardState& state, bool backwards) {
    ImGuiContext& g = *GImGui;
    ImGuiID from = g.ActiveId != 0 && stop_of(state.ring, g.ActiveId) ? g.ActiveId : g.NavId;
    // An open list closes first; the focus moves on from its box.
    if (g.OpenPopupStack.Size > 0) {
        const ImGuiID popup = g.OpenPopupStack[0].PopupId;
        for (const FocusStop& s : state.ring) {
            if (ImHashStr("##ComboPopup", 0, s.id) == popup) from = s.id;
        }
        ImGui::ClosePopupToLevel(0, true);
    }
    tab_from(state, from, backwards, kGroupFrames);
}

// ---------------------------------------------------------------- arrows

enum class Way : unsigned char { Up, Down, Left, Right };

bool shown_whole(const FocusStop& s) {
    const ImRect& view = s.window->InnerRect;
    return s.group || (rect_of(s).Min.y >= view.Min.y - 1.0f && rect_of(s).Max.y <= view.Max.y + 1.0f &&
                       rect_of(s).Min.x >= view.Min.x - 1.0f && rect_of(s).Max.x <= view.Max.x + 1.0f);
}

// The gap between two spans (0 when they overlap).
float gap(float a0, float a1, float b0, float b1) { return std::max({0.0f, b0 - a1, a0 - b1}); }

// The stop an arrow goes to from `at`: up and down the nearest line that way,
// the control on it closest across; left and right the nearest control on the
// same line. Controls in view come first: one out of view is gone to only when
// none in view lies that way (the page then scrolls to it).
const FocusStop* stop_towards(const FocusRing& ring, const FocusStop& at, Way way) {
    const ImVec2 c = rect_of(at).GetCenter();
    const float tolerance = std::max(2.0f, rect_of(at).GetHeight() * 0.5f);
    auto lies_that_way = [&](const FocusStop& s) {
        if (&s == &at) return false;
        const ImVec2 d = rect_of(s).GetCenter();
        switch (way) {
        case Way::Down:
            return d.y > c.y + tolerance;
        case Way::Up:
            return d.y < c.y - tolerance;
        case Way::Right:
        case Way::Left: {
            const bool same_line = rect_of(s).Min.y < rect_of(at).Max.y && rect_of(s).Max.y > rect_of(at).Min.y;
            return same_line && (way == Way::Right ? d.x > c.x + 1.0f : d.x < c.x - 1.0f);
        }
        }
        return false;
    };
    // How far the nearest line is that way, and how far across a control is.
    auto distances = [&](const FocusStop& s) {
        const ImVec2 d = rect_of(s).GetCenter();
        const float across_gap = gap(rect_of(at).Min.x, rect_of(at).Max.x, rect_of(s).Min.x, rect_of(s).Max.x);
        if (way == Way::Up || way == Way::Down) {
            return ImVec2(std::abs(d.y - c.y), across_gap + std::abs(d.x - c.x) * 0.01f);
        }
        return ImVec2(across_gap, 0.0f);
    };
    for (const bool in_view_only : {true, false}) {
        float nearest = FLT_MAX;
        for (const FocusStop& s : ring) {
            if (lies_that_way(s) && (!in_view_only || shown_whole(s))) nearest = std::min(nearest, distances(s).x);
        }
        if (nearest == FLT_MAX) continue;
        const FocusStop* best = nullptr;
        float best_across = FLT_MAX;
        for (const FocusStop& s : ring) {
            if (!lies_that_way(s) || (in_view_only && !shown_whole(s))) continue;
            const ImVec2 d = distances(s);
            if (d.x <= nearest + tolerance && d.y < best_across) {
                best = &s;
                best_across = d.y;
            }
        }
        return best;
    }
    return nullptr;
}

void arrow(KeyboardState& state, Way way) {
    ImGuiContext& g = *GImGui;
    const FocusRing& ring = state.ring;
    if (ring.empty()) return;
    const FocusStop* at = stop_of(ring, g.NavId);
    const FocusStop* to = nullptr;
    if (!at) {
        // Nothing focused yet: the frame shows on the first control.
        to = &ring.front();
    } else {
        to = stop_towards(ring, *at, way);
    }
    if (!to) {
        // Nothing that way: the frame stays (and shows, had the mouse hidden it).
        g.NavDisableHighlight = false;
        g.NavDisableMouseHover = true;
        return;
    }
    const std::size_t index = static_cast<std::size_t>(to - ring.data());
    const bool backwards = way == Way::Up || way == Way::Left;
    // Into a group as a Tab from its neighbour in ring order would go.
    ImGuiID from = at ? at->id : 0;
    if (to->group) {
        if (!backwards && index > 0) from = ring[index - 1].id;
        if (backwards && index + 1 < ring.size()) from = ring[index + 1].id;
    }
    go_to(state, *to, from, backwards, kGroupFrames);
}

// ---------------------------------------------------------------- fields

bool any_key_pressed(const ImGuiIO& io) {
    for (int k = 0; k < static_cast<int>(IM_ARRAYSIZE(io.KeysDown)); ++k) {
        if (io.KeysDown[k] && io.KeysDownDuration[k] == 0.0f) return true;
    }
    return io.InputQueueCharacters.Size > 0;
}

bool inside_window(const ImGuiIO& io) {
    return ImGui::IsMousePosValid(&io.MousePos) && io.MousePos.x >= 0.0f && io.MousePos.y >= 0.0f &&
           io.MousePos.x < io.DisplaySize.x && io.MousePos.y < io.DisplaySize.y;
}

// The characters typed in this frame as UTF-8, control characters left out.
std::string typed_text(const ImGuiIO& io) {
    std::string text;
    for (const ImWchar c : io.InputQueueCharacters) {
        if (c < 0x20 || c == 0x7f) continue;
        char buf[5];
        text += ImTextCharToUtf8(buf, c);
    }
    return text;
}

// A focused text field that is not being edited opens on Space, Enter or a
// typed character, with the caret at the end of its text: ImGui would select
// the whole text (the next letter replacing it) and drop what was typed in the
// frame that opens it.
void open_closed_field(KeyboardState& state, const FocusStop* at, bool space) {
    ImGuiContext& g = *GImGui;
    ImGuiIO& io = ImGui::GetIO();
    if (!at || !at->text_field || at->disabled || g.ActiveId != 0 || g.NavDisableHighlight) return;
    const bool by_key = g.NavActivateId == at->id || g.NavActivateInputId == at->id;
    std::string typed = typed_text(io);
    if (!by_key && typed.empty()) return;
    io.InputQueueCharacters.resize(0);
    g.NavActivateInputId = at->id;
    g.NavActivateFlags = ImGuiActivateFlags_PreferInput | ImGuiActivateFlags_TryToPreserveState;
    g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = 0;
    state.opening = KeyboardState::FieldOpening{at->id, std::move(typed), false};
    state.swallow_space = by_key && space;
}

}  // namespace

PageScroll handle_keyboard(KeyboardState& state) {
    ImGuiContext& g = *GImGui;
    ImGuiIO& io = ImGui::GetIO();
    const FocusRing& last_frame = state.ring;
    const bool key = any_key_pressed(io);

    // The opening of the window puts the frame on the first control.
    if (state.opened > 0) {
        --state.opened;
        const auto first =
            std::find_if(last_frame.begin(), last_frame.end(), [](const FocusStop& s) { return !s.group; });
        if (first != last_frame.end()) {
            state.opened = 0;
            if (!inside_window(io) && !key) {
                focus(*first);
                state.frame_from_opening = true;
            }
        }
    }
    if (state.frame_from_opening) {
        if (key) {
            state.frame_from_opening = false;
        } else if (inside_window(io) && (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f)) {
            // The mouse, not the keyboard, is in use: no frame until a key, and
            // the first Tab starts from the top as if the window had just opened.
            g.NavDisableHighlight = true;
            g.NavId = 0;
            state.frame_from_opening = false;
        }
    }

    // The space character of the Space that opened a field comes a frame later.
    if (state.swallow_space && io.InputQueueCharacters.Size > 0) {
        if (io.InputQueueCharacters[0] == ' ') io.InputQueueCharacters.erase(io.InputQueueCharacters.Data);
        state.swallow_space = false;
    }
    state.opening.reset();  // it was for the frame that set it

    const FocusStop* at = stop_of(last_frame, g.NavId);
    // A control that cannot be used now takes no press.
    if (at && at->disabled) {
        g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = g.NavActivateInputId = 0;
    }

    // ImGui's own tabbing (text fields of one panel) gives way to the ring.
    if (g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing)) ImGui::NavMoveRequestCancel();
    const bool tab_key = pressed(ImGuiKey_Tab, true) && !io.KeyCtrl && !io.KeyAlt;
    if (tab_key) {
        tab(state, io.KeyShift);
    } else if (state.pending) {
        tab_from(state, state.pending->from, state.pending->backwards, state.pending->frames_left);
    } else {
        open_closed_field(state, at, pressed(ImGuiKey_Space, false));
    }

    // Enter presses the focused control as Space does; a text field's own Enter
    // ends its editing, and one that is not being edited opens for typing.
    const bool enter = pressed(ImGuiKey_Enter, false) || pressed(ImGuiKey_KeyPadEnter, false);
    if (enter && g.NavId != 0 && !g.NavDisableHighlight && g.ActiveId == 0) {
        const FocusStop* stop = stop_of(last_frame, g.NavId);
        if (stop && !stop->text_field && !stop->disabled) {
            g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = g.NavId;
            g.NavActivateInputId = 0;
            g.NavActivateFlags = ImGuiActivateFlags_None;
        }
    }

    // The arrows, unless a list is open (its own keys) or a text field being
    // edited has them (left and right move its caret).
    const FocusStop* active = stop_of(last_frame, g.ActiveId);
    const bool editing = active && active->text_field;
    if (g.OpenPopupStack.Size == 0 && !tab_key) {
        std::optional<Way> way;
        if (pressed(ImGuiKey_UpArrow, true)) way = Way::Up;
        if (pressed(ImGuiKey_DownArrow, true)) way = Way::Down;
        if (!editing && pressed(ImGuiKey_LeftArrow, true)) way = Way::Left;
        if (!editing && pressed(ImGuiKey_RightArrow, true)) way = Way::Right;
        if (way) {
            if (g.NavMoveSubmitted) ImGui::NavMoveRequestCancel();
            arrow(state, *way);
        }
    }

    // The page scrolls unless a list is open (its own keys); Home and End stay
    // with a text field being edited.
    if (g.OpenPopupStack.Size > 0) return PageScroll::None;
    PageScroll scroll = PageScroll::None;
    if (pressed(ImGuiKey_PageUp, true)) {
        scroll = PageScroll::PageUp;
    } else if (pressed(ImGuiKey_PageDown, true)) {
        scroll = PageScroll::PageDown;
    } else if (!editing && pressed(ImGuiKey_Home, false)) {
        scroll = PageScroll::Home;
    } else if (!editing && pressed(ImGuiKey_End, false)) {
        scroll = PageScroll::End;
    }
    // ImGui would move the focus a page on instead (ending the editing, or from
    // another panel nothing at all), and show its focus frame on the first
    // thing it finds.
    if (scroll != PageScroll::None && g.NavMoveSubmitted) {
        ImGui::NavMoveRequestCancel();
        if (g.NavInitRequestFromMove) {
            g.NavInitRequest = g.NavInitRequestFromMove = false;
            g.NavDisableHighlight = true;
        }
    }
    return scroll;
}

void apply_page_scroll(KeyboardState& state, PageScroll scroll) {
    if (scroll == PageScroll::End) {
        state.end_frames = kEndFrames;
    } else if (scroll != PageScroll::None) {
        state.end_frames = 0;
    }
    // A page less one line, so the line at the edge stays in view.
    const float page = std::max(0.0f, ImGui::GetWindowHeight() - ImGui::GetTextLineHeightWithSpacing());
    switch (scroll) {
    case PageScroll::None:
        break;
    case PageScroll::PageUp:
        ImGui::SetScrollY(std::max(0.0f, ImGui::GetScrollY() - page));
        break;
    case PageScroll::PageDown:
        ImGui::SetScrollY(std::min(ImGui::GetScrollMaxY(), ImGui::GetScrollY() + page));
        break;
    case PageScroll::Home:
        ImGui::SetScrollY(0.0f);
        break;
    case PageScroll::End:
        break;
    }
    // What comes into view may be taller than it was out of view (the grid),
    // and a page's height is known a frame after it is drawn: the bottom is
    // looked for again over the next few frames.
    if (state.end_frames > 0) {
        --state.end_frames;
        ImGui::SetScrollY(ImGui::GetScrollMaxY());
    }
}

void window_reopened(KeyboardState& state) { state.opened = 3; }

ImGuiID keyboard_focus() {
    const ImGuiContext& g = *GImGui;
    return g.NavDisableHighlight ? 0 : g.NavId;
}

}  // namespace cvsb::ui
