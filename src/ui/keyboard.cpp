#include "ui/keyboard.hpp"

#include <algorithm>

namespace cvsb::ui {
namespace {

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
    stop.window->NavRectRel[g.NavLayer] = ImGui::WindowRectAbsToRel(stop.window, stop.rect);
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
    ImGui::ScrollToRectEx(stop.window, stop.rect, ImGuiScrollFlags_KeepVisibleEdgeY);
    if (stop.text_field) {
        g.NavActivateInputId = stop.id;
        g.NavActivateFlags = ImGuiActivateFlags_PreferInput;
    }
}

constexpr int kGroupFrames = 3;  // a group scrolled into view is drawn within this many frames
constexpr int kEndFrames = 6;    // for the page's height to settle after End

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
    const FocusStop& stop = ring[static_cast<std::size_t>(next)];
    if (!stop.group) {
        focus(stop);
        return;
    }
    ImGui::ScrollToRectEx(stop.window, stop.rect, ImGuiScrollFlags_KeepVisibleEdgeY);
    if (frames_left > 0) state.pending = KeyboardState::PendingTab{from, backwards, frames_left - 1};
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

}  // namespace

PageScroll handle_keyboard(KeyboardState& state) {
    ImGuiContext& g = *GImGui;
    const ImGuiIO& io = ImGui::GetIO();
    const FocusRing& last_frame = state.ring;

    // ImGui's own tabbing (text fields of one panel) gives way to the ring.
    if (g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing)) ImGui::NavMoveRequestCancel();
    if (pressed(ImGuiKey_Tab, true) && !io.KeyCtrl && !io.KeyAlt) {
        tab(state, io.KeyShift);
    } else if (state.pending) {
        tab_from(state, state.pending->from, state.pending->backwards, state.pending->frames_left);
    }

    // Enter presses the focused control as Space does; a text field's own Enter
    // ends its editing, and one that is not being edited opens for typing.
    const bool enter = pressed(ImGuiKey_Enter, false) || pressed(ImGuiKey_KeyPadEnter, false);
    if (enter && g.NavId != 0 && !g.NavDisableHighlight && g.ActiveId == 0) {
        const FocusStop* stop = stop_of(last_frame, g.NavId);
        if (!stop || !stop->text_field) {
            g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = g.NavId;
            g.NavActivateInputId = 0;
            g.NavActivateFlags = ImGuiActivateFlags_None;
        }
    }

    // The page scrolls unless a list is open (its own keys); Home and End stay
    // with a text field being edited.
    if (g.OpenPopupStack.Size > 0) return PageScroll::None;
    const FocusStop* active = stop_of(last_frame, g.ActiveId);
    const bool editing = active && active->text_field;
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

ImGuiID keyboard_focus() {
    const ImGuiContext& g = *GImGui;
    return g.NavDisableHighlight ? 0 : g.NavId;
}

}  // namespace cvsb::ui
