#include "ui/widgets.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "util/text_escape.hpp"
#include "util/utf8.hpp"

namespace cvsb::ui {
namespace {

// A stop of `window` at `rect` (on the screen), with how far the up and down
// scroll of its windows moved it (a child window moves with its parent's).
FocusStop stop_at(ImGuiID id, ImGuiWindow* window, const ImRect& rect) {
    FocusStop stop{id, window, rect.Min, rect.Max};
    for (const ImGuiWindow* w = window; w != nullptr; w = w->ParentWindow) stop.shift_y += w->Scroll.y;
    return stop;
}

// A text that starts on a row with less room than this left moves to the next
// line instead of wrapping in a narrow column; any other item that does not fit
// moves there too.
constexpr float kMinWrapRoom = 120.0f;
constexpr const char* kEllipsis = "…";
// A closed combo box's popup lists this many items before it scrolls.
constexpr int kComboItemsShown = 8;

ImVec4 colour_of(const Look& look) {
    if (look.colour) return to_vec4(*look.colour);
    return ImGui::GetStyleColorVec4(look.weak ? ImGuiCol_TextDisabled : ImGuiCol_Text);
}

// A cut text is shown whole on hover, above what the hover text says. Hover
// texts are escaped as the page's texts are (Ui::shown), so this line break
// is the only one a hover text has.
std::string hover_of(std::string_view whole, bool cut, std::string_view hover_text) {
    if (!cut) return util::escaped(hover_text);
    if (hover_text.empty()) return util::escaped(whole);
    return util::escaped(whole) + "\n\n" + util::escaped(hover_text);
}

// What a record keeps as drawn: `face` (the text, or what of it fitted) as
// the page shows it, where that is not the text itself.
std::optional<std::string> drawn_if_other(std::string_view text, std::string_view face) {
    std::string drawn = util::escaped(face);
    if (drawn == text) return std::nullopt;
    return drawn;
}

}  // namespace

std::string Ui::key_for(std::string_view label) const { return scope_ + std::string(label); }

// Texts on the page hold names from the audio server, the stores and peers:
// controls and invisible characters are escaped as the log does, so that no
// name breaks its line or reads as something it is not. (A text field edits
// its text as it is.)
std::string Ui::shown(std::string_view text, const Look& look) const {
    return fonts_.shown(util::escaped(text), fonts_.pick(look.style, look.strong, look.italic));
}

// A hover text, wrapped so that it fits the window. Beside a control the
// keyboard focused, it goes below the control and its focus frame, or above
// them when there is no room below: ImGui would put it over them.
void Ui::show_tooltip(std::string_view text, const ImRect* beside, DrawnItem* item) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float fit = viewport->WorkSize.x - 4.0f * style.WindowPadding.x;
    ImGui::PushFont(fonts_.body());
    const std::string mapped = fonts_.shown(text, fonts_.body());
    const float wrap = std::min(ImGui::GetFontSize() * 28.0f, std::max(fit, 100.0f));
    const ImVec2 text_size = ImGui::CalcTextSize(mapped.c_str(), nullptr, false, wrap - style.WindowPadding.x);
    ImGui::PopFont();
    const ImVec2 size(text_size.x + 2.0f * style.WindowPadding.x + 2.0f * style.PopupBorderSize,
                      text_size.y + 2.0f * style.WindowPadding.y + 2.0f * style.PopupBorderSize);
    std::optional<ImVec2> at;
    const float margin = 2.0f;
    const ImVec2 lo = viewport->WorkPos;
    const ImVec2 hi(lo.x + viewport->WorkSize.x,
                    std::min(lo.y + viewport->WorkSize.y, tooltip_floor_.value_or(FLT_MAX)));
    if (beside) {
        // The focus frame stands a few pixels off the control, 2 pixels thick.
        const float gap = std::max(8.0f, px(6.0f));
        const float below = beside->Max.y + gap;
        const float above = beside->Min.y - gap - size.y;
        float y = below;
        if (below + size.y > hi.y - margin) {
            // Above when it fits there, else on the side with more room.
            const bool more_below = hi.y - beside->Max.y > beside->Min.y - lo.y;
            y = above >= lo.y + margin || !more_below ? above : below;
        }
        const float x = std::clamp(beside->Min.x, lo.x + margin, std::max(lo.x + margin, hi.x - margin - size.x));
        at = ImVec2(x, y);
        ImGui::SetNextWindowPos(*at);
    } else if (tooltip_floor_) {
        // By the pointer as ImGui puts it, but above the pointer where it would
        // reach over the message line.
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        const float scale = style.MouseCursorScale;
        float y = mouse.y + 8.0f * scale;
        if (y + size.y > hi.y - margin) y = std::max(lo.y + margin, mouse.y - margin - size.y);
        const float x = std::clamp(mouse.x + 16.0f * scale, lo.x + margin, std::max(lo.x + margin, hi.x - margin - size.x));
        at = ImVec2(x, y);
        ImGui::SetNextWindowPos(*at);
    }
    ImGui::BeginTooltip();
    ImGui::PushFont(fonts_.body());
    ImGui::PushTextWrapPos(wrap);
    ImGui::TextUnformatted(mapped.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
    if (item) {
        item->tooltip = true;
        item->tooltip_min = at ? *at : ImGui::GetWindowPos();
        item->tooltip_max = ImVec2(item->tooltip_min.x + size.x, item->tooltip_min.y + size.y);
    }
    ImGui::EndTooltip();
}

namespace {

// What a window keeps of a control that was pressed: that it was, and the hover
// text it had then, which steps aside.
ImGuiID pressed_key(ImGuiID item) { return ImHashStr("pressed", 0, item); }
ImGuiID aside_key(ImGuiID item) { return ImHashStr("hover text aside", 0, item); }
ImGuiID aside_text_key(ImGuiID item) { return ImHashStr("hover text put aside", 0, item); }

}  // namespace

void Ui::note_pressed() {
    const ImGuiID id = GImGui->LastItemData.ID;
    if (id != 0) ImGui::GetStateStorage()->SetBool(pressed_key(id), true);
}

void Ui::item_tooltip(std::string_view text, DrawnItem* item, ImGuiHoveredFlags flags) {
    const bool hovered = ImGui::IsItemHovered(flags);
    if (const ImGuiID id = GImGui->LastItemData.ID; id != 0) {
        ImGuiStorage* storage = ImGui::GetStateStorage();
        const int text_hash = static_cast<int>(ImHashData(text.data(), text.size()));
        if (storage->GetBool(pressed_key(id))) {
            // Pressed in this frame: the text it has now steps aside.
            storage->SetBool(pressed_key(id), false);
            storage->SetBool(aside_key(id), true);
            storage->SetInt(aside_text_key(id), text_hash);
            return;
        }
        if (storage->GetBool(aside_key(id))) {
            // Until the pointer or the frame leaves the control; a text the
            // press brought (a new state's reason) shows at once.
            if (hovered && storage->GetInt(aside_text_key(id)) == text_hash) return;
            storage->SetBool(aside_key(id), false);
        }
    }
    if (text.empty() || !hovered) return;
    const ImGuiContext& g = *GImGui;
    // ImGui counts the control the keyboard focused as hovered.
    const bool by_keyboard = g.NavDisableMouseHover && !g.NavDisableHighlight;
    ImRect beside = g.LastItemData.Rect;
    beside.Max.y += tooltip_clear_below_;
    if (!by_keyboard) {
        show_tooltip(text, tooltip_clear_below_ > 0.0f ? &beside : nullptr, item);
        return;
    }
    if (keyboard_ && !keyboard_->focus_tooltips()) return;
    show_tooltip(text, &beside, item);
}

void Ui::record(DrawnItem::Kind kind, std::string key, std::string_view text, const Look& look,
                std::string_view hover_text) {
    if (!record_) return;
    DrawnItem item;
    item.kind = kind;
    item.key = std::move(key);
    item.text = std::string(text);
    item.look = look;
    item.hover_text = std::string(hover_text);
    record(std::move(item));
}

void Ui::record(DrawnItem item) {
    if (!record_) return;
    // The item ImGui drew last, and what its window showed around it.
    item.min = ImGui::GetItemRectMin();
    item.max = ImGui::GetItemRectMax();
    const ImRect clip = ImGui::GetCurrentWindowRead()->ClipRect;
    item.clip_min = clip.Min;
    item.clip_max = clip.Max;
    record_->push_back(std::move(item));
}

void Ui::note_stop(DrawnItem& item, bool text_field, bool disabled) {
    const ImGuiContext& g = *GImGui;
    note_stop(item, g.LastItemData.ID, g.LastItemData.Rect, text_field, disabled);
}

void Ui::note_hidden_group(ImGuiID id, const ImRect& rect) {
    if (!ring_) return;
    FocusStop stop = stop_at(id, ImGui::GetCurrentWindow(), rect);
    stop.group = true;
    ring_->push_back(stop);
}

void Ui::note_stop(DrawnItem& item, ImGuiID id, const ImRect& rect, bool text_field, bool disabled) {
    item.focused = id != 0 && id == keyboard_focus();
    if (!ring_ || id == 0) return;
    FocusRing& stops = holding_ ? held_ : *ring_;
    // A control in a column scrolled out of the grid's view is not drawn at all:
    // ImGui's last item is then still the one before.
    if (!stops.empty() && stops.back().id == id) return;
    if (!ring_->empty() && ring_->back().id == id) return;
    FocusStop stop = stop_at(id, ImGui::GetCurrentWindow(), rect);
    stop.text_field = text_field;
    stop.disabled = disabled;
    place_in_view(stop);
    stops.push_back(stop);
}

// In a grid that scrolls sideways, a cell of the columns that scroll moves with
// the scroll and shows only right of the columns that stay.
void Ui::place_in_view(FocusStop& stop) {
    ImGuiWindow* window = stop.window;
    stop.view_min = window->InnerRect.Min;
    stop.view_max = window->InnerRect.Max;
    const ImGuiTable* table = ImGui::GetCurrentTable();
    if (!table || table->InnerWindow != window || !(table->Flags & ImGuiTableFlags_ScrollX)) return;
    const int fixed = table->FreezeColumnsRequest;
    if (table->CurrentColumn < fixed) return;
    stop.shift_x = window->Scroll.x;
    if (fixed > 0) stop.view_min.x = std::max(stop.view_min.x, table->Columns[fixed - 1].MaxX);
}

void Ui::next_text_is_stop(std::string_view id) { text_stop_ = std::string(id); }

// ImGui gives a text no id: the text drawn last gets one, so the focus frame
// and the hover text can follow it like a control's.
void Ui::note_text_stop(DrawnItem& item) {
    if (!text_stop_) return;
    const ImGuiID id = ImGui::GetID(text_stop_->c_str());
    text_stop_.reset();
    if (ImGui::GetCurrentWindowRead()->SkipItems) return;  // nothing was drawn
    const ImRect rect = GImGui->LastItemData.Rect;
    ImGui::ItemAdd(rect, id);
    ImGui::RenderNavHighlight(rect, id);
    item.focused = id == keyboard_focus();
    if (!ring_) return;
    // In a grid the stop is the whole cell's width: the arrows keep to a column,
    // and the scroll shows all of it (its heading too), not just a short text.
    ImRect cell = rect;
    if (const ImGuiTable* table = ImGui::GetCurrentTable(); table && table->CurrentColumn >= 0) {
        const ImGuiTableColumn& column = table->Columns[table->CurrentColumn];
        cell.Min.x = std::min(cell.Min.x, column.WorkMinX);
        cell.Max.x = std::max(cell.Max.x, column.WorkMaxX);
    }
    FocusStop stop = stop_at(id, ImGui::GetCurrentWindow(), cell);
    stop.text = true;
    place_in_view(stop);
    (holding_ ? held_ : *ring_).push_back(stop);
}

void Ui::release_held_stops() {
    holding_ = false;
    if (ring_) ring_->insert(ring_->end(), held_.begin(), held_.end());
    held_.clear();
}

bool Ui::scripted(const std::string& key) const {
    return script_ && std::find(script_->clicks.begin(), script_->clicks.end(), key) != script_->clicks.end();
}

float Ui::right_edge() const { return ImGui::GetContentRegionMax().x; }

float Ui::text_width(std::string_view text, const Look& look) const {
    ImFont* font = fonts_.pick(look.style, look.strong, look.italic);
    const std::string mapped = shown(text, look);
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, mapped.c_str(), mapped.c_str() + mapped.size()).x;
}

float Ui::text_height(std::string_view text, const Look& look, float wrap_width) const {
    ImFont* font = fonts_.pick(look.style, look.strong, look.italic);
    const std::string mapped = shown(text, look);
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap_width, mapped.c_str(), mapped.c_str() + mapped.size()).y;
}

float Ui::button_width(std::string_view label) const {
    return text_width(label, body()) + ImGui::GetStyle().FramePadding.x * 2.0f;
}

std::string Ui::fit(std::string_view text, const Look& look, float width) const {
    if (text_width(text, look) <= width) return std::string(text);
    // The longest run of whole characters that fits with the ellipsis after it.
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < text.size();) {
        util::utf8::next(text, i);
        ends.push_back(i);
    }
    std::size_t lo = 0, hi = ends.size();  // the answer keeps `lo` characters
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (text_width(std::string(text.substr(0, ends[mid - 1])) + kEllipsis, look) <= width) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return std::string(text.substr(0, lo == 0 ? 0 : ends[lo - 1])) + kEllipsis;
}

void Ui::place(float width, float height, bool wraps) {
    if (next_x_) {
        const float x = *next_x_;
        next_x_.reset();
        if (in_row_ && !row_first_) {
            ImGui::SameLine(x);
        } else {
            ImGui::SetCursorPosX(x);
        }
    } else if (in_row_ && !row_first_) {
        const float spacing = row_spacing_ < 0.0f ? ImGui::GetStyle().ItemSpacing.x : row_spacing_;
        // Where the item would start on this line, and the room left there.
        const float start = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + ImGui::GetScrollX() + spacing;
        const float room = row_right_.value_or(right_edge()) - start;
        const bool next_line = row_wrap_ && width > room && (!wraps || room < px(kMinWrapRoom));
        if (!next_line) ImGui::SameLine(0.0f, spacing);
    }
    if (in_row_) {
        row_first_ = false;
        if (row_centre_ > 0.0f) ImGui::SetCursorPosY(row_top_ + (row_centre_ - height) * 0.5f);
    }
}

void Ui::label(std::string_view text, const Look& look, std::string_view hover_text) {
    ImGui::PushFont(fonts_.pick(look.style, look.strong, look.italic));
    const std::string mapped = shown(text, look);
    place(ImGui::CalcTextSize(mapped.c_str()).x, ImGui::GetFontSize(), true);
    ImGui::PushStyleColor(ImGuiCol_Text, colour_of(look));
    // Grid columns that fit their content must not wrap; a wrapping row with
    // its own right edge wraps texts there.
    const bool own_edge = in_row_ && row_wrap_ && row_right_;
    const bool wrap = own_edge || ImGui::TableGetColumnCount() == 0 ||
                      (ImGui::TableGetColumnFlags() & ImGuiTableColumnFlags_WidthStretch) != 0;
    if (wrap) ImGui::PushTextWrapPos(own_edge ? *row_right_ : 0.0f);
    ImGui::TextUnformatted(mapped.c_str());
    if (wrap) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    record_label(text, look, util::escaped(hover_text), hover_text, drawn_if_other(text, text));
}

void Ui::fitted_label(std::string_view text, const Look& look, float width, std::string_view hover_text) {
    const std::string cut = fit(text, look, width);
    const bool was_cut = cut != text;
    ImGui::PushFont(fonts_.pick(look.style, look.strong, look.italic));
    const std::string mapped = shown(cut, look);
    place(ImGui::CalcTextSize(mapped.c_str()).x, ImGui::GetFontSize());
    ImGui::PushStyleColor(ImGuiCol_Text, colour_of(look));
    ImGui::TextUnformatted(mapped.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    record_label(text, look, hover_of(text, was_cut, hover_text), hover_text, drawn_if_other(text, cut));
}

// A drawn text as the frame's record: a keyboard stop when text stops are on,
// its hover text shown (`tooltip`, the whole text where it was cut), `drawn_as`
// what was drawn where that is not the text itself.
void Ui::record_label(std::string_view text, const Look& look, std::string_view tooltip,
                      std::string_view hover_text, std::optional<std::string> drawn_as) {
    DrawnItem item;
    note_text_stop(item);
    item_tooltip(tooltip, &item);
    item.kind = DrawnItem::Kind::Label;
    item.key = key_for(text);
    item.text = std::string(text);
    item.look = look;
    item.hover_text = std::string(hover_text);
    if (drawn_as) item.shown = std::move(*drawn_as);
    record(std::move(item));
}

bool Ui::button(std::string_view label, std::string_view hover_text, float width, bool enabled, std::string_view id) {
    ImGui::PushFont(fonts_.body());
    const ImGuiStyle& style = ImGui::GetStyle();
    const float natural = button_width(label);
    const bool was_cut = width > 0.0f && width < natural;
    const std::string face = was_cut ? fit(label, body(), width - 2.0f * style.FramePadding.x) : std::string(label);
    const ImVec2 size(width > 0.0f ? width : natural, ImGui::GetFrameHeight());
    place(size.x, size.y);
    // Text and border follow the button's state (ImGui keeps one colour for all).
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const bool hovered = enabled && ImGui::IsWindowHovered() &&
                         ImGui::IsMouseHoveringRect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    const bool pressed = hovered && ImGui::IsMouseDown(ImGuiMouseButton_Left);
    const WidgetState& state = pressed ? kActive : hovered ? kHovered : kInactive;
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(state.text));
    ImGui::PushStyleColor(ImGuiCol_Border, to_vec4(state.stroke));
    // A disabled button is hollow, like a disabled tick box: ImGui would only
    // fade it, which on this dark theme looks like an enabled one.
    if (!enabled) {
        const ImVec4 none(0.0f, 0.0f, 0.0f, 0.0f);
        for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive}) {
            ImGui::PushStyleColor(c, none);
        }
        ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
    }
    ImGui::BeginDisabled(!enabled);
    const std::string imgui_label = shown(face, body()) + (id.empty() ? "" : "###" + std::string(id));
    // The keyboard can reach a disabled button (to read why); it never presses it.
    bool clicked = ImGui::Button(imgui_label.c_str(), size) && enabled;
    ImGui::EndDisabled();
    if (!enabled) {
        ImGui::PopStyleVar();
        ImGui::PopStyleColor(3);
    }
    ImGui::PopStyleColor(2);
    DrawnItem item;
    note_stop(item, false, !enabled);
    const std::string hover = hover_of(label, was_cut, hover_text);
    ImGui::PopFont();
    std::string key = key_for(label);
    if (enabled && scripted(key)) clicked = true;
    if (clicked) note_pressed();
    item_tooltip(hover, &item, ImGuiHoveredFlags_AllowWhenDisabled);
    item.kind = DrawnItem::Kind::Button;
    item.key = std::move(key);
    item.text = std::string(label);
    item.look = body();
    item.hover_text = std::string(hover_text);
    item.enabled = enabled;
    if (auto drawn = drawn_if_other(label, face)) item.shown = std::move(*drawn);
    record(std::move(item));
    return clicked;
}

void Ui::skip(float width) {
    place(width, ImGui::GetFrameHeight());
    ImGui::Dummy(ImVec2(width, ImGui::GetFrameHeight()));
}

bool Ui::checkbox(std::string_view key, bool& value, bool enabled, std::string_view hover_text) {
    const float side = ImGui::GetFrameHeight();
    place(side, side);
    const std::string id = "##" + std::string(key);
    // A disabled box is hollow, its mark dimmed: plainly not one to click. (ImGui
    // would only fade it, which on this dark theme looks like an enabled one.)
    if (!enabled) {
        const ImVec4 none(0.0f, 0.0f, 0.0f, 0.0f);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, none);
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, none);
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, none);
        ImGui::PushStyleColor(ImGuiCol_CheckMark, to_vec4(kInactive.text));
        ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
    }
    ImGui::BeginDisabled(!enabled);
    const bool before = value;
    bool changed = ImGui::Checkbox(id.c_str(), &value);
    // The keyboard can reach a disabled box (to read why); it never flips it.
    if (!enabled && changed) {
        value = before;
        changed = false;
    }
    ImGui::EndDisabled();
    if (!enabled) {
        ImGui::PopStyleVar();
        ImGui::PopStyleColor(4);
    }
    DrawnItem item;
    note_stop(item, false, !enabled);
    item.kind = DrawnItem::Kind::Checkbox;
    item.key = key_for(key);
    if (enabled && !changed && scripted(item.key)) {
        value = !value;
        changed = true;
    }
    if (changed) note_pressed();
    item_tooltip(util::escaped(hover_text), &item, ImGuiHoveredFlags_AllowWhenDisabled);
    item.hover_text = std::string(hover_text);
    item.enabled = enabled;
    item.checked = value;
    record(std::move(item));
    return changed;
}

bool Ui::labelled_checkbox(std::string_view text, bool& value, std::string_view hover_text) {
    ImGui::PushFont(fonts_.body());
    const std::string mapped = shown(text, body());
    const float side = ImGui::GetFrameHeight();
    place(side + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(mapped.c_str()).x, side);
    const std::string id = mapped + "##" + std::string(text);
    bool changed = ImGui::Checkbox(id.c_str(), &value);
    DrawnItem item;
    note_stop(item, false);
    if (!hover_text.empty() && ImGui::IsItemHovered()) show_tooltip(util::escaped(hover_text));
    ImGui::PopFont();
    item.kind = DrawnItem::Kind::Checkbox;
    item.key = key_for(text);
    if (!changed && scripted(item.key)) {
        value = !value;
        changed = true;
    }
    item.text = std::string(text);
    item.look = body();
    item.hover_text = std::string(hover_text);
    item.checked = value;
    record(std::move(item));
    return changed;
}

bool Ui::begin_combo(std::string_view key, std::string_view preview, float max_width) {
    combo_key_ = key_for(key);
    combo_items_ = 0;
    const ImGuiStyle& style = ImGui::GetStyle();
    const float chrome = style.FramePadding.x * 2.0f + ImGui::GetFrameHeight();  // padding and arrow
    // As wide as the text it shows, arrow included, unless that is more than it may take.
    const float natural = text_width(preview, body()) + chrome;
    const float width = max_width > 0.0f ? std::min(natural, max_width) : natural;
    const bool was_cut = width < natural;
    const std::string face = was_cut ? fit(preview, body(), width - chrome) : std::string(preview);
    place(width, ImGui::GetFrameHeight());
    ImGui::SetNextItemWidth(width);
    // The list is as wide as the box, or as its longest item, but never wider
    // than the window; longer items are cut too.
    combo_width_ = std::max(width, ImGui::GetMainViewport()->WorkSize.x - 4.0f * style.WindowPadding.x);
    const float list_height =
        (ImGui::GetFontSize() + style.ItemSpacing.y) * kComboItemsShown - style.ItemSpacing.y + style.WindowPadding.y * 2.0f;
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(combo_width_, list_height));
    const std::string id = "##" + std::string(key);
    // The box is the Tab stop; once its list is open, the list's window is ImGui's last item.
    const ImGuiID box_id = ImGui::GetID(id.c_str());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGuiWindow* const box_window = ImGui::GetCurrentWindow();
    combo_open_ = ImGui::BeginCombo(id.c_str(), shown(face, body()).c_str());
    DrawnItem item;
    if (combo_open_) {
        const ImRect box(at, ImVec2(at.x + width, at.y + ImGui::GetFrameHeight()));
        if (ring_) ring_->push_back(stop_at(box_id, box_window, box));
        item.focused = box_id == keyboard_focus();
    } else {
        note_stop(item, false);
    }
    if (!combo_open_ && was_cut) item_tooltip(util::escaped(preview), &item);
    item.kind = DrawnItem::Kind::Combo;
    item.key = combo_key_;
    item.text = std::string(preview);
    item.look = body();
    if (auto drawn = drawn_if_other(preview, face)) item.shown = std::move(*drawn);
    record(std::move(item));
    if (combo_open_) return true;
    // A script may choose an item of a closed combo box.
    const std::string prefix = combo_key_ + "/";
    return script_ && std::any_of(script_->clicks.begin(), script_->clicks.end(),
                                  [&](const std::string& k) { return k.rfind(prefix, 0) == 0; });
}

bool Ui::combo_item(std::string_view text, bool selected) {
    DrawnItem item;
    item.kind = DrawnItem::Kind::ComboItem;
    item.key = combo_key_ + "/" + std::string(text);
    item.text = std::string(text);
    item.checked = selected;
    bool clicked = false;
    if (combo_open_) {
        const float room = combo_width_ - 2.0f * ImGui::GetStyle().WindowPadding.x;
        const std::string face = fit(text, body(), room);
        // Two items may read alike; their ids differ.
        const std::string id = shown(face, body()) + "##" + std::to_string(combo_items_);
        clicked = ImGui::Selectable(id.c_str(), selected);
        if (selected) ImGui::SetItemDefaultFocus();
        if (face != text) item_tooltip(util::escaped(text), &item);
        if (auto drawn = drawn_if_other(text, face)) item.shown = std::move(*drawn);
    }
    ++combo_items_;
    if (scripted(item.key)) clicked = true;
    record(std::move(item));
    return clicked;
}

void Ui::end_combo() {
    if (combo_open_) ImGui::EndCombo();
    combo_open_ = false;
    combo_key_.clear();
}

void Ui::hover_text(std::string_view text) {
    DrawnItem* item = record_ && !record_->empty() ? &record_->back() : nullptr;
    item_tooltip(util::escaped(text), item);
    if (item) item->hover_text = std::string(text);
}

FieldEvents Ui::text_field(std::string_view id, std::string& text, std::string_view hint, float width,
                           std::string_view hover_text) {
    FieldEvents events;
    const std::string imgui_id = "##" + std::string(id);
    ImGui::PushFont(fonts_.body());
    const std::string shown_hint = shown(hint, body());
    // The field edits the text as drawn; what it gives back is mapped back.
    std::string edited = fonts_.shown(text, fonts_.body());
    place(width, ImGui::GetFrameHeight());
    ImGui::SetNextItemWidth(width);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, to_vec4(kExtremeBackground));
    // A field the keyboard opens in this frame: the caret at the end, what was typed in.
    KeyboardState::FieldOpening* opening =
        keyboard_ && keyboard_->opening && keyboard_->opening->id == ImGui::GetID(imgui_id.c_str())
            ? &*keyboard_->opening
            : nullptr;
    const auto open_at_end = [](ImGuiInputTextCallbackData* data) {
        auto* open = static_cast<KeyboardState::FieldOpening*>(data->UserData);
        if (open->done) return 0;
        open->done = true;
        data->CursorPos = data->BufTextLen;
        if (!open->typed.empty()) data->InsertChars(data->CursorPos, open->typed.c_str());
        data->SelectionStart = data->SelectionEnd = data->CursorPos;
        return 0;
    };
    events.changed = opening ? ImGui::InputTextWithHint(imgui_id.c_str(), shown_hint.c_str(), &edited,
                                                        ImGuiInputTextFlags_CallbackAlways, open_at_end, opening)
                             : ImGui::InputTextWithHint(imgui_id.c_str(), shown_hint.c_str(), &edited);
    ImGui::PopStyleColor();
    if (events.changed) {
        text = fonts_.original(edited);
        fonts_.shown(text, fonts_.body());  // typed characters the atlas lacks come with the next frame
    }
    events.lost_focus = ImGui::IsItemDeactivated();
    DrawnItem item;
    note_stop(item, true);
    ImGui::PopFont();
    item_tooltip(util::escaped(hover_text), &item);
    const ImGuiIO& io = ImGui::GetIO();
    for (ImGuiKey k : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter}) {
        const int index = io.KeyMap[k];
        if (index >= 0 && ImGui::IsKeyPressed(index, false)) events.enter_pressed = true;
    }

    std::string key = key_for(id);
    if (script_) {
        events.enter_pressed = events.enter_pressed || script_->enter;
        for (const FieldInput& input : script_->fields) {
            if (input.key != key) continue;
            if (input.typed) {
                text = *input.typed;
                fonts_.shown(text, fonts_.body());
                events.changed = true;
            }
            if (input.leave) events.lost_focus = true;
        }
    }
    item.kind = DrawnItem::Kind::TextField;
    item.key = std::move(key);
    item.text = text;
    item.hover_text = std::string(hover_text);
    item.hint = std::string(hint);
    record(std::move(item));
    return events;
}

bool Ui::radio(std::string_view id, bool selected, std::string_view hover_text) {
    const std::string imgui_id = "##" + std::string(id);
    place(ImGui::GetFrameHeight(), ImGui::GetFrameHeight());
    bool clicked = ImGui::RadioButton(imgui_id.c_str(), selected);
    DrawnItem item;
    note_stop(item, false);
    item.kind = DrawnItem::Kind::Radio;
    item.key = key_for(id);
    if (scripted(item.key)) clicked = true;
    if (clicked) note_pressed();
    item_tooltip(util::escaped(hover_text), &item);
    item.hover_text = std::string(hover_text);
    item.checked = selected;
    record(std::move(item));
    return clicked;
}

void Ui::space(float points) { ImGui::Dummy(ImVec2(0.0f, px(points))); }

void Ui::separator() {
    ImGui::Separator();
    record(DrawnItem::Kind::Separator, {}, {}, {}, {});
}

void Ui::begin_row(bool wrap, float spacing, float centre_height) {
    in_row_ = true;
    row_wrap_ = wrap;
    row_first_ = true;
    row_spacing_ = spacing < 0.0f ? spacing : px(spacing);
    row_top_ = ImGui::GetCursorPosY();
    row_centre_ = centre_height;
    row_right_.reset();
}

void Ui::end_row() {
    in_row_ = false;
    next_x_.reset();
    row_right_.reset();
    if (row_centre_ > 0.0f) {
        const float below = row_top_ + row_centre_ + ImGui::GetStyle().ItemSpacing.y;
        if (ImGui::GetCursorPosY() < below) ImGui::SetCursorPosY(below);
        row_centre_ = 0.0f;
    }
}

void Ui::move_to_x(float x) { next_x_ = x; }

void Ui::align_to_frames() { ImGui::AlignTextToFramePadding(); }

bool Ui::begin_grid(const char* id, int columns, float column_gap, float row_gap, bool striped, int fixed_columns) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(px(column_gap) * 0.5f, px(row_gap) * 0.5f));
    const ImGuiTableFlags flags = ImGuiTableFlags_SizingFixedFit | (striped ? ImGuiTableFlags_RowBg : 0);
    const bool open = ImGui::BeginTable(id, columns, flags);
    ImGui::PopStyleVar();
    if (!open) return false;
    // The fixed columns fit their content; the others take the rest and wrap.
    if (fixed_columns < 0) fixed_columns = columns - 1;
    for (int c = 0; c < columns; ++c) {
        ImGui::TableSetupColumn(nullptr, c < fixed_columns ? ImGuiTableColumnFlags_WidthFixed
                                                           : ImGuiTableColumnFlags_WidthStretch);
    }
    return true;
}

void Ui::next_cell() { ImGui::TableNextColumn(); }

float Ui::cell_width(int column) const {
    const ImGuiTable* table = ImGui::GetCurrentTable();
    if (!table || column < 0 || column >= table->ColumnsCount) return 0.0f;
    const ImGuiTableColumn& c = table->Columns[column];
    return c.WorkMaxX - c.WorkMinX;
}

void Ui::end_grid() { ImGui::EndTable(); }

Ui::Scope::Scope(Ui& ui, std::string name) : ui_(ui), previous_(ui.scope_.size()) {
    ImGui::PushID(name.c_str());
    ui_.scope_ += name;
    ui_.scope_ += '/';
}

Ui::Scope::~Scope() {
    ImGui::PopID();
    ui_.scope_.resize(previous_);
}

// ---------------------------------------------------------------- scrolling grid

namespace {

// How far ImGui's navigation frame reaches outside its control, in pixels.
constexpr float kFrameRoom = 6.0f;

}  // namespace

ScrollingGrid::ScrollingGrid(Ui& ui, const ScrollingGridShape& shape)
    : height_id_(ImGui::GetID((std::string(shape.id) + "_height").c_str())) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // As tall as its rows were in the last frame (a child window needs its
    // height before its rows are drawn), with the sideways scroll bar under them.
    float height = storage->GetFloat(height_id_, 0.0f);
    if (height <= 0.0f) {
        height = static_cast<float>(shape.rows) * 2.0f * (ImGui::GetFrameHeight() + ui.px(shape.row_gap)) +
                 ImGui::GetStyle().ScrollbarSize;
    }
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding,
                        ImVec2(ui.px(shape.column_gap) * 0.5f, ui.px(shape.row_gap) * 0.5f));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    open_ = ImGui::BeginTable(shape.id, static_cast<int>(shape.widths.size()),
                              ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollX,
                              ImVec2(0.0f, height));
    ImGui::PopStyleVar();
    if (!open_) {
        // Out of view, nothing in it is drawn: Tab brings it into view first.
        ui.note_hidden_group(ImGui::GetID(shape.id), ImRect(at, ImVec2(at.x + width, at.y + height)));
        return;
    }
    ImGui::TableSetupScrollFreeze(shape.frozen_columns, 0);
    for (float w : shape.widths) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, w);
}

ScrollingGrid::~ScrollingGrid() {
    if (!open_) return;  // scrolled out of view: keep the last height
    ImGuiTable* table = ImGui::GetCurrentTable();
    ImGuiWindow* inner = table->InnerWindow;
    ImGui::EndTable();
    // The rows end at RowPosY2 once the table has ended; the sideways scroll
    // bar comes below them.
    const float rows = table->RowPosY2 - table->WorkRect.Min.y;
    // Below the last row, room for the keyboard's frame around its buttons
    // (ImGui draws it a few pixels outside the control, clipped by the grid).
    ImGui::GetStateStorage()->SetFloat(height_id_, rows + kFrameRoom + inner->ScrollbarSizes.y);
}

namespace {

ImGuiID reach_key() { return ImGui::GetID("action line reach"); }

}  // namespace

ActionLine::ActionLine(Ui& ui) : ui_(ui) {
    const ImGuiTable* table = ImGui::GetCurrentTable();
    const ImRect visible = table->InnerClipRect;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    top_ = start.y;
    clear_below_ = ui_.tooltips_clear_below();
    ui_.keep_tooltips_clear_below(0.0f);
    ImGui::PushClipRect(ImVec2(start.x, visible.Min.y), visible.Max, false);
    ui_.begin_row(true);
    ui_.wrap_at(visible.Max.x - ImGui::GetWindowPos().x + ImGui::GetScrollX());
}

ActionLine::~ActionLine() {
    ui_.end_row();
    ImGui::PopClipRect();
    // The cursor is on the line after its last line of buttons (nothing moves
    // it where nothing was drawn).
    const float reach = ImGui::GetCursorScreenPos().y - top_;
    if (reach > 0.0f) ImGui::GetStateStorage()->SetFloat(reach_key(), reach);
    ui_.keep_tooltips_clear_below(clear_below_);
}

float ActionLine::reach() {
    return ImGui::GetStateStorage()->GetFloat(reach_key(), ImGui::GetFrameHeightWithSpacing());
}

}  // namespace cvsb::ui
