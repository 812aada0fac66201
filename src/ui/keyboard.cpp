#include "ui/keyboard.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui_internal.h>

namespace cvsb::ui {
namespace {

ImRect rect_of(const FocusStop& stop) { return ImRect(stop.min, stop.max); }

// Where the arrows see a stop: in its place as if nothing were scrolled, so the
// cells of a grid keep their order whatever its sideways scroll, and the page
// scrolled under the top panel stays below it.
ImRect place_of(const FocusStop& stop) {
    ImRect place = rect_of(stop);
    place.Translate(ImVec2(stop.shift_x, stop.shift_y));
    return place;
}

ImRect view_of(const FocusStop& stop) {
    const ImRect view(stop.view_min, stop.view_max);
    return view.GetWidth() > 0.0f && view.GetHeight() > 0.0f ? view : stop.window->InnerRect;
}

bool pressed(ImGuiKey key, bool repeat) { return ImGui::IsKeyPressed(ImGui::GetIO().KeyMap[key], repeat); }

const FocusStop* stop_of(const FocusRing& ring, ImGuiID id) {
    if (id == 0) return nullptr;
    auto it = std::find_if(ring.begin(), ring.end(), [&](const FocusStop& s) { return s.id == id; });
    return it == ring.end() ? nullptr : &*it;
}

// A stop Tab goes to: a control (or a group of them), not a text.
bool tab_stop(const FocusStop& stop) { return !stop.text; }

// Scrolls `stop` into view: sideways within a grid, clear of the columns that
// stay (ImGui would count a cell under them as in view), then up or down its
// window and the page around it.
void scroll_into_view(const FocusStop& stop) {
    ImGuiWindow* window = stop.window;
    ImRect rect = rect_of(stop);
    const ImRect view = view_of(stop);
    const float margin = GImGui->Style.ItemSpacing.x;
    float dx = 0.0f;
    if (rect.Min.x < view.Min.x) {
        dx = rect.Min.x - margin - view.Min.x;
    } else if (rect.Max.x > view.Max.x) {
        // As much of it as fits, its beginning first.
        dx = std::min(rect.Max.x + margin - view.Max.x, rect.Min.x - margin - view.Min.x);
    }
    if (dx != 0.0f && (window->ScrollMax.x > 0.0f || window->Scroll.x > 0.0f)) {
        const float to = ImClamp(window->Scroll.x + dx, 0.0f, window->ScrollMax.x);
        ImGui::SetScrollX(window, to);
        rect.Translate(ImVec2(window->Scroll.x - to, 0.0f));
    }
    ImGui::ScrollToRectEx(window, rect, ImGuiScrollFlags_KeepVisibleEdgeY);
}

// Moves the focus frame onto `stop`: the field being edited lets go (and so
// commits), the stop comes into view, and a text field opens for typing when
// `open_field` (Tab's way: the arrows pass through a field as through any stop,
// and typing opens it).
void focus(const FocusStop& stop, bool open_field) {
    ImGuiContext& g = *GImGui;
    if (g.ActiveId != 0) ImGui::ClearActiveID();
    ImGui::SetFocusID(stop.id, stop.window);
    stop.window->NavRectRel[g.NavLayer] = ImGui::WindowRectAbsToRel(stop.window, rect_of(stop));
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
    scroll_into_view(stop);
    if (open_field && stop.text_field && !stop.disabled) {
        g.NavActivateInputId = stop.id;
        g.NavActivateFlags = ImGuiActivateFlags_PreferInput;
    }
}

constexpr int kGroupFrames = 3;  // a group scrolled into view is drawn within this many frames
constexpr int kEndFrames = 6;    // for the page's height to settle after End

// Goes to `stop`; a group is first scrolled into view, and the move goes on
// into its controls once they are drawn, as a Tab from `from` would.
void go_to(KeyboardState& state, const FocusStop& stop, ImGuiID from, bool backwards, int frames_left,
           bool open_field) {
    if (!stop.group) {
        focus(stop, open_field);
        return;
    }
    scroll_into_view(stop);
    if (frames_left > 0) state.pending = KeyboardState::PendingTab{from, backwards, frames_left - 1, open_field};
}

// The next control from `from` (the first or last when `from` is none of the
// stops), texts passed over.
void tab_from(KeyboardState& state, ImGuiID from, bool backwards, int frames_left, bool open_field) {
    const FocusRing& ring = state.ring;
    state.pending.reset();
    const auto n = static_cast<std::ptrdiff_t>(ring.size());
    std::ptrdiff_t i = backwards ? n : -1;
    if (const FocusStop* at = stop_of(ring, from)) i = at - ring.data();
    for (std::ptrdiff_t step = 0; step < n; ++step) {
        i = ((backwards ? i - 1 : i + 1) % n + n) % n;
        const FocusStop& next = ring[static_cast<std::size_t>(i)];
        if (tab_stop(next)) {
            go_to(state, next, from, backwards, frames_left, open_field);
            return;
        }
    }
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
    tab_from(state, from, backwards, kGroupFrames, true);
}

// ---------------------------------------------------------------- arrows

using Way = ArrowWay;

Way opposite(Way way) {
    switch (way) {
    case Way::Up:
        return Way::Down;
    case Way::Down:
        return Way::Up;
    case Way::Left:
        return Way::Right;
    case Way::Right:
        break;
    }
    return Way::Left;
}

// The gap between two spans (0 when they overlap).
float gap(float a0, float a1, float b0, float b1) { return std::max({0.0f, b0 - a1, a0 - b1}); }

// How far a stop's centre must be from `at`'s up or down to be on another line.
float line_tolerance(const FocusStop& at) { return std::max(2.0f, place_of(at).GetHeight() * 0.5f); }

// Whether `s` lies `way` from `at`: on a line above or below, or on the same
// line left or right.
bool lies_towards(const FocusStop& at, const FocusStop& s, Way way) {
    if (&s == &at || s.id == at.id) return false;
    const ImRect from = place_of(at);
    const ImVec2 c = from.GetCenter();
    const ImRect to = place_of(s);
    const ImVec2 d = to.GetCenter();
    switch (way) {
    case Way::Down:
        return d.y > c.y + line_tolerance(at);
    case Way::Up:
        return d.y < c.y - line_tolerance(at);
    case Way::Right:
    case Way::Left: {
        const bool same_line = to.Min.y < from.Max.y && to.Max.y > from.Min.y;
        return same_line && (way == Way::Right ? d.x > c.x + 1.0f : d.x < c.x - 1.0f);
    }
    }
    return false;
}

// The stop an arrow goes to from `at`: up and down the nearest line that way,
// the stop on it closest across; left and right the nearest stop on the same
// line. In view or not: the page (or the grid) scrolls to it.
const FocusStop* stop_towards(const FocusRing& ring, const FocusStop& at, Way way) {
    const ImRect from = place_of(at);
    const ImVec2 c = from.GetCenter();
    const float tolerance = line_tolerance(at);
    auto lies_that_way = [&](const FocusStop& s) { return lies_towards(at, s, way); };
    // How far the nearest line is that way, and how far across a stop is.
    auto distances = [&](const FocusStop& s) {
        const ImRect to = place_of(s);
        const ImVec2 d = to.GetCenter();
        const float across_gap = gap(from.Min.x, from.Max.x, to.Min.x, to.Max.x);
        if (way == Way::Up || way == Way::Down) {
            return ImVec2(std::abs(d.y - c.y), across_gap + std::abs(d.x - c.x) * 0.01f);
        }
        return ImVec2(across_gap, 0.0f);
    };
    float nearest = FLT_MAX;
    for (const FocusStop& s : ring) {
        if (lies_that_way(s)) nearest = std::min(nearest, distances(s).x);
    }
    const FocusStop* best = nullptr;
    float best_across = FLT_MAX;
    for (const FocusStop& s : ring) {
        if (!lies_that_way(s)) continue;
        const ImVec2 d = distances(s);
        if (d.x <= nearest + tolerance && d.y < best_across) {
            best = &s;
            best_across = d.y;
        }
    }
    return best;
}

constexpr std::size_t kTrailSteps = 256;  // arrow moves remembered for the way back

// Where an arrow `way` from `at` goes back to: where the last arrow move began,
// when that move went the other way (and the frame has moved by arrows only
// since). Nearest-stop moves alone are not their own way back: Down from a
// single control may land on the left one of two below, and Up from a single
// control below them on the right one.
const FocusStop* way_back(KeyboardState& state, const FocusStop& at, Way way) {
    if (state.trail_end != at.id) state.trail.clear();
    if (state.trail.empty() || state.trail.back().way != opposite(way)) return nullptr;
    const FocusStop* back = stop_of(state.ring, state.trail.back().from);
    if (back && lies_towards(at, *back, way)) return back;
    state.trail.clear();  // the page changed under it
    return nullptr;
}

void arrow(KeyboardState& state, Way way) {
    ImGuiContext& g = *GImGui;
    const FocusRing& ring = state.ring;
    if (ring.empty()) return;
    const FocusStop* at = stop_of(ring, g.NavId);
    const FocusStop* to = nullptr;
    const FocusStop* back = at ? way_back(state, *at, way) : nullptr;
    if (!at) {
        // Nothing focused yet: the frame shows on the first control.
        const auto first = std::find_if(ring.begin(), ring.end(), tab_stop);
        if (first != ring.end()) to = &*first;
    } else {
        to = back ? back : stop_towards(ring, *at, way);
    }
    if (!to) {
        // Nothing that way: the frame stays (and shows, had the mouse hidden it).
        g.NavDisableHighlight = false;
        g.NavDisableMouseHover = true;
        return;
    }
    if (back) {
        state.trail.pop_back();
    } else if (at) {
        if (state.trail.size() == kTrailSteps) state.trail.erase(state.trail.begin());
        state.trail.push_back(KeyboardState::ArrowStep{at->id, way});
    }
    state.trail_end = to->id;
    const std::size_t index = static_cast<std::size_t>(to - ring.data());
    const bool backwards = way == Way::Up || way == Way::Left;
    // Into a group as a Tab from its neighbour in ring order would go.
    ImGuiID from = at ? at->id : 0;
    if (to->group) {
        if (!backwards && index > 0) from = ring[index - 1].id;
        if (backwards && index + 1 < ring.size()) from = ring[index + 1].id;
    }
    go_to(state, *to, from, backwards, kGroupFrames, false);
    if (to->group && state.pending) state.pending->arrow = true;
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

// Whether a text field has the keys for its own editing.
bool editing_text(const KeyboardState& state) {
    const FocusStop* active = stop_of(state.ring, GImGui->ActiveId);
    return active && active->text_field;
}

// ---------------------------------------------------------------- Escape

// ImGui handles Escape as its frame begins, before the keyboard looks at the
// frame's keys: on a control not in a list nor being edited it moves the focus
// onto the control's panel as a whole. A hook the context runs as each frame
// begins keeps where the focus was, so that it can be put back.
struct FocusBeforeFrame {
    ImGuiID id = 0;
    bool list_open = false;
    bool editing = false;
    bool highlight_hidden = true;
    bool mouse_hover_off = false;
};

constexpr ImGuiID kBeforeFrameHook = 0x6b65'7973;  // the hooks' owner

// What the focus was as this frame began; null in the frame the hook is made.
const FocusBeforeFrame* focus_before_frame() {
    ImGuiContext& g = *GImGui;
    for (const ImGuiContextHook& hook : g.Hooks) {
        if (hook.Owner == kBeforeFrameHook && hook.Type == ImGuiContextHookType_NewFramePre) {
            return static_cast<const FocusBeforeFrame*>(hook.UserData);
        }
    }
    // The context owns what its hooks keep: it goes when the context does.
    auto* kept = new FocusBeforeFrame;
    ImGuiContextHook note;
    note.Type = ImGuiContextHookType_NewFramePre;
    note.Owner = kBeforeFrameHook;
    note.UserData = kept;
    note.Callback = [](ImGuiContext* ctx, ImGuiContextHook* hook) {
        *static_cast<FocusBeforeFrame*>(hook->UserData) = {ctx->NavId, ctx->OpenPopupStack.Size > 0,
                                                            ctx->ActiveId != 0, ctx->NavDisableHighlight,
                                                            ctx->NavDisableMouseHover};
    };
    ImGui::AddContextHook(&g, &note);
    ImGuiContextHook free;
    free.Type = ImGuiContextHookType_Shutdown;
    free.Owner = kBeforeFrameHook;
    free.UserData = kept;
    free.Callback = [](ImGuiContext*, ImGuiContextHook* hook) { delete static_cast<FocusBeforeFrame*>(hook->UserData); };
    ImGui::AddContextHook(&g, &free);
    return nullptr;
}

// ---------------------------------------------------------------- the steps of a frame

// The opening of the window puts the frame on the first control, unless the
// pointer is in the window or a key was pressed.
void show_frame_at_opening(KeyboardState& state, bool key) {
    if (state.opened <= 0) return;
    --state.opened;
    const FocusRing& ring = state.ring;
    const auto first = std::find_if(ring.begin(), ring.end(), [](const FocusStop& s) { return !s.group && !s.text; });
    if (first == ring.end()) return;
    state.opened = 0;
    if (!inside_window(ImGui::GetIO()) && !key) {
        focus(*first, false);
        state.frame_from_opening = true;
    }
}

// The frame the opening put there stays until a key is pressed; a mouse used in
// the window before that takes it away.
void hand_opening_frame_to_mouse(KeyboardState& state, bool key) {
    if (!state.frame_from_opening) return;
    ImGuiContext& g = *GImGui;
    const ImGuiIO& io = ImGui::GetIO();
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
void swallow_opening_space(KeyboardState& state) {
    ImGuiIO& io = ImGui::GetIO();
    if (state.swallow_space && io.InputQueueCharacters.Size > 0) {
        if (io.InputQueueCharacters[0] == ' ') io.InputQueueCharacters.erase(io.InputQueueCharacters.Data);
        state.swallow_space = false;
    }
    state.opening.reset();  // it was for the frame that set it
}

// Escape closes a list and leaves a field being edited (both ImGui's own); on
// any other control the frame stays where it was, and so does the next Tab's start.
void keep_place_on_escape(const KeyboardState& state) {
    ImGuiContext& g = *GImGui;
    const FocusBeforeFrame* before = focus_before_frame();
    if (!before || !pressed(ImGuiKey_Escape, false)) return;
    if (before->list_open || before->editing || g.NavId == before->id) return;
    const FocusStop* stop = stop_of(state.ring, before->id);
    if (!stop) return;
    ImGui::SetFocusID(stop->id, stop->window);
    stop->window->NavRectRel[g.NavLayer] = ImGui::WindowRectAbsToRel(stop->window, rect_of(*stop));
    // Leaving a grid's columns that stay would have ImGui look for a first control.
    g.NavInitRequest = g.NavInitRequestFromMove = false;
    g.NavDisableHighlight = before->highlight_hidden;
    g.NavDisableMouseHover = before->mouse_hover_off;
}

// A control that cannot be used now takes no press.
void refuse_disabled_press(const KeyboardState& state) {
    ImGuiContext& g = *GImGui;
    const FocusStop* at = stop_of(state.ring, g.NavId);
    if (at && at->disabled) g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = g.NavActivateInputId = 0;
}

// Tab and Shift+Tab go round the ring (ImGui's own Tab, through the text fields
// of one panel, gives way); a Tab into a group goes on once it is drawn; else a
// key may open the focused text field. True when Tab was pressed.
bool move_by_tab(KeyboardState& state) {
    ImGuiContext& g = *GImGui;
    const ImGuiIO& io = ImGui::GetIO();
    if (g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing)) ImGui::NavMoveRequestCancel();
    const bool tab_key = pressed(ImGuiKey_Tab, true) && !io.KeyCtrl && !io.KeyAlt;
    if (tab_key) {
        tab(state, io.KeyShift);
    } else if (state.pending) {
        const KeyboardState::PendingTab pending = *state.pending;
        tab_from(state, pending.from, pending.backwards, pending.frames_left, pending.open_field);
        // An arrow's trail goes on from the control it landed on in the group.
        if (pending.arrow) {
            if (state.pending) {
                state.pending->arrow = true;
            } else {
                state.trail_end = g.NavId;
            }
        }
    } else {
        open_closed_field(state, stop_of(state.ring, g.NavId), pressed(ImGuiKey_Space, false));
    }
    return tab_key;
}

// Enter presses the focused control as Space does, and picks the highlighted
// item of an open list; a text field's own Enter ends its editing, and one that
// is not being edited opens for typing (open_closed_field).
void press_on_enter(const KeyboardState& state) {
    ImGuiContext& g = *GImGui;
    const bool enter = pressed(ImGuiKey_Enter, false) || pressed(ImGuiKey_KeyPadEnter, false);
    if (!enter || g.NavId == 0 || g.NavDisableHighlight || g.ActiveId != 0) return;
    const bool list_item = g.OpenPopupStack.Size > 0 && g.NavWindow && (g.NavWindow->Flags & ImGuiWindowFlags_Popup);
    const FocusStop* stop = stop_of(state.ring, g.NavId);
    if (!list_item && (!stop || stop->text_field || stop->disabled || stop->text)) return;
    g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = g.NavId;
    g.NavActivateInputId = 0;
    g.NavActivateFlags = ImGuiActivateFlags_None;
}

// The arrows, unless a list is open (its own keys) or a text field being
// edited has them (left and right move its caret).
void move_by_arrow(KeyboardState& state) {
    if (GImGui->OpenPopupStack.Size > 0) return;
    const bool editing = editing_text(state);
    std::optional<Way> way;
    if (pressed(ImGuiKey_UpArrow, true)) way = Way::Up;
    if (pressed(ImGuiKey_DownArrow, true)) way = Way::Down;
    if (!editing && pressed(ImGuiKey_LeftArrow, true)) way = Way::Left;
    if (!editing && pressed(ImGuiKey_RightArrow, true)) way = Way::Right;
    if (!way) return;
    if (GImGui->NavMoveSubmitted) ImGui::NavMoveRequestCancel();
    arrow(state, *way);
}

// The page scrolls unless a list is open (its own keys); Home and End stay
// with a text field being edited.
PageScroll page_scroll_asked(const KeyboardState& state) {
    ImGuiContext& g = *GImGui;
    if (g.OpenPopupStack.Size > 0) return PageScroll::None;
    const bool editing = editing_text(state);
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

}  // namespace

PageScroll handle_keyboard(KeyboardState& state) {
    const bool key = any_key_pressed(ImGui::GetIO());
    show_frame_at_opening(state, key);
    hand_opening_frame_to_mouse(state, key);
    swallow_opening_space(state);
    keep_place_on_escape(state);
    refuse_disabled_press(state);
    const bool tab_key = move_by_tab(state);
    press_on_enter(state);
    if (!tab_key) move_by_arrow(state);
    return page_scroll_asked(state);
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
