// The drawing surface every page section draws through (`Ui`): labels in the
// window's text styles and named colours, buttons with hover texts, checkboxes,
// radio buttons, combo boxes, one-line text fields, vertical spaces, separators,
// horizontal rows (optionally wrapping), grids, and a grid that scrolls on its
// own with the line of buttons under a cell (ScrollingGrid, ActionLine). Only
// the surface and its keyboard reach into Dear ImGui's internal header.
// It hands every text to the FontBook just before ImGui sees it (so the atlas
// learns the characters the page shows), and sections keep the exact texts;
// what it shows has its controls and invisible characters escaped as the log
// escapes them (a text field's own text excepted), so that no name from the
// audio server or a store can break its line.
// Texts that must keep their place can be given a width: a longer one is cut
// with "…" and shown whole on hover. A hover text steps aside once its control
// is pressed, and keeps above the window's message line.
//
// For tests it can record what was drawn (kind, key, text, look) and take
// scripted clicks: a button whose key is listed in the script reports a click
// as if the user had pressed it; a listed checkbox flips (unless disabled), a
// listed radio button reports a click and a listed combo item is chosen. A key
// is the button's label (a checkbox's, radio button's or text field's own key,
// a combo item's "combo key/item text"), prefixed by the enclosing scopes
// ("row 2/Load") when a section opens some. A script can also type into a
// field, take the focus from it and press Enter.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/fonts.hpp"
#include "ui/keyboard.hpp"
#include "ui/theme.hpp"

struct ImRect;

namespace cvsb::ui {

// How a text is drawn: a style, the strong / italic / weak flags and an
// optional named colour (none = the theme's text colour).
struct Look {
    TextStyle style = TextStyle::Body;
    bool strong = false;
    bool italic = false;
    bool weak = false;
    std::optional<Rgb> colour;

    Look& with_strong() { strong = true; return *this; }
    Look& with_italic() { italic = true; return *this; }
    Look& with_weak() { weak = true; return *this; }
    Look& in(Rgb c) { colour = c; return *this; }
    bool operator==(const Look&) const = default;
};
inline Look body() { return {}; }
inline Look styled(TextStyle style) {
    Look look;
    look.style = style;
    return look;
}
inline Look heading() { return styled(TextStyle::Heading); }
inline Look small() { return styled(TextStyle::Small); }
inline Look mono() { return styled(TextStyle::Monospace); }

struct DrawnItem {
    enum class Kind : unsigned char { Label, Button, Separator, Checkbox, Combo, ComboItem, TextField, Radio };
    Kind kind = Kind::Label;
    std::string key;   // the scoped key scripts use (labels: their text)
    std::string text;  // the exact text, before mapping for the atlas (a field's content)
    Look look;
    std::string hover_text;
    bool enabled = true;   // checkboxes and buttons
    bool checked = false;  // checkboxes (ticked), radio buttons and combo items (shown selected)
    std::string hint;      // text fields: the hint shown while empty
    std::string shown;     // labels, buttons, combo boxes: the text as drawn where it is not `text` (cut to
                           // fit, or controls escaped as in the log)
    bool focused = false;  // controls: the keyboard's focus frame is on it
    // Its hover text was shown in this frame, there (screen coordinates).
    bool tooltip = false;
    ImVec2 tooltip_min{}, tooltip_max{};
    // Where it was drawn (screen coordinates) and the part of the screen its
    // window showed there.
    ImVec2 min{}, max{};
    ImVec2 clip_min{}, clip_max{};
};

// What a test does to one text field in a frame: `typed` replaces its text (a
// change in this frame), `leave` takes away the focus it had.
struct FieldInput {
    std::string key{};
    std::optional<std::string> typed{};
    bool leave = false;
};

// Clicks (by key), field input and an Enter press a test asks for in one frame.
struct UiScript {
    std::vector<std::string> clicks{};
    std::vector<FieldInput> fields{};
    bool enter = false;
};

// What happened to a text field in this frame.
struct FieldEvents {
    bool changed = false;        // its text changed
    bool lost_focus = false;     // it had the keyboard focus in the last frame and has not now
    bool enter_pressed = false;  // Enter was pressed, wherever it was aimed
};

class Ui {
public:
    explicit Ui(FontBook& fonts, UiScript* script = nullptr, std::vector<DrawnItem>* record = nullptr)
        : fonts_(fonts), script_(script), record_(record) {}
    Ui(const Ui&) = delete;
    Ui& operator=(const Ui&) = delete;

    FontBook& fonts() const { return fonts_; }
    // Every control drawn from now on is appended to `ring`, in drawing order:
    // the stops of the keyboard's Tab (keyboard.hpp).
    void collect_focus_stops(FocusRing* ring) { ring_ = ring; }
    // The keyboard's state: a text field it opens this frame, and whether hover
    // texts follow its focus frame.
    void use_keyboard(KeyboardState* keyboard) { keyboard_ = keyboard; }
    // The stops of the controls drawn while stops are held (between
    // hold_stops(true) and hold_stops(false)) come after those drawn later, at
    // release_held_stops: Tab follows the reading order where the drawing order
    // differs (a row's buttons under its first field, before the fields beside it).
    void hold_stops(bool on) { holding_ = on; }
    void release_held_stops();
    // A part of the page holding controls that was not drawn, being out of view.
    void note_hidden_group(ImGuiID id, const ImRect& rect);
    // The next label (or fitted label) is a stop for the arrows, not for Tab: a
    // grid's cell that only shows something, read from the keyboard like a
    // control (focus frame, hover text). `id`, within the enclosing scopes,
    // keeps the stop when its text changes.
    void next_text_is_stop(std::string_view id);
    // Hover texts stay above this height of the screen (the message line's top).
    void keep_tooltips_above(float y) { tooltip_floor_ = y; }
    // The hover texts of what is drawn from now on keep clear of this many
    // pixels under their item too (a grid row's buttons under its fields),
    // for the pointer as for the keyboard's frame; 0 for none.
    void keep_tooltips_clear_below(float pixels) { tooltip_clear_below_ = pixels; }
    float tooltips_clear_below() const { return tooltip_clear_below_; }
    // Points (sizes at the screen's scale 1) in pixels. Spaces, gaps and
    // spacings below are given in points; widths in pixels.
    float px(float points) const { return fonts_.px(points); }

    // A text; long texts wrap at the right edge of the area.
    void label(std::string_view text, const Look& look = {}, std::string_view hover_text = {});
    // A text on one line at most `width` wide: a longer one is cut with "…" and
    // shown whole on hover, above the hover text.
    void fitted_label(std::string_view text, const Look& look, float width, std::string_view hover_text = {});
    // True in the frame the button is clicked (or scripted). A `width` above the
    // label's own makes the button that wide (the label centred); a narrower one
    // cuts the label with "…" and shows it whole on hover. A disabled button is
    // hollow and never reports a click; its hover text shows all the same, and
    // the keyboard's focus frame stops at it. A button whose label changes
    // while it is used (a toggle) gives an `id` of its own, so the focus stays
    // on it.
    bool button(std::string_view label, std::string_view hover_text = {}, float width = 0.0f, bool enabled = true,
                std::string_view id = {});
    void space(float points);
    void separator();
    // A tooltip on the item drawn last, shown while it is hovered.
    void hover_text(std::string_view text);
    // A one-line text field bound to `text`, `width` points wide, showing
    // `hint` while empty. `id` is its key within the enclosing scopes.
    FieldEvents text_field(std::string_view id, std::string& text, std::string_view hint, float width,
                           std::string_view hover_text = {});
    // A radio button without text; true in the frame it is clicked.
    bool radio(std::string_view id, bool selected, std::string_view hover_text = {});

    // A checkbox without text bound to `value`; true in the frame a click flips
    // it. A disabled one cannot be flipped; its hover text shows all the same.
    bool checkbox(std::string_view key, bool& value, bool enabled = true, std::string_view hover_text = {});
    // A checkbox with its text to the right, both clickable; `text` is its key.
    bool labelled_checkbox(std::string_view text, bool& value, std::string_view hover_text = {});

    // A combo box showing `preview` while closed, at most `max_width` wide (a
    // longer preview or item is cut with "…" and shown whole on hover). Draw its
    // items with combo_item only while begin_combo returns true, then call
    // end_combo.
    bool begin_combo(std::string_view key, std::string_view preview, float max_width = 0.0f);
    // True when the item is clicked (or scripted).
    bool combo_item(std::string_view text, bool selected);
    void end_combo();

    // Items between begin_row and end_row sit side by side, `spacing` points
    // apart (negative: the style's item spacing). A wrapping row moves an item that no
    // longer fits to the next line. With a `centre_height`, the row is that tall
    // and every item is centred in it vertically.
    void begin_row(bool wrap = false, float spacing = -1.0f, float centre_height = 0.0f);
    void end_row();
    // A wrapping row wraps at `x` (window coordinates) instead of the area's
    // right edge, until end_row; its texts wrap there too.
    void wrap_at(float x) { row_right_ = x; }
    // Leaves room for an item `width` wide that is not drawn in this frame, so
    // the items after it keep their place.
    void skip(float width);
    // Moves the texts of this line down to sit level with framed items
    // (buttons, combo boxes, text fields) beside them.
    void align_to_frames();
    // Places the next item of the row at `x` (window coordinates).
    void move_to_x(float x);
    // The right edge of the area items may use.
    float right_edge() const;
    float text_width(std::string_view text, const Look& look) const;
    // The height of `text` wrapped at `wrap_width`.
    float text_height(std::string_view text, const Look& look, float wrap_width) const;
    float button_width(std::string_view label) const;
    // `text` cut with "…" so that it is at most `width` wide in `look`'s font.
    std::string fit(std::string_view text, const Look& look, float width) const;

    // A grid of `columns` columns; cells are filled row by row with next_cell.
    // The first `fixed_columns` fit their content (default: all but the last);
    // the others share the rest of the width and wrap their texts. Striped
    // grids shade every other row.
    bool begin_grid(const char* id, int columns, float column_gap, float row_gap, bool striped = false,
                    int fixed_columns = -1);
    void next_cell();
    // The width a column of the grid being drawn gives its content.
    float cell_width(int column) const;
    void end_grid();

    // Scopes the keys (and ImGui ids) of what is drawn inside, e.g. per grid row.
    class Scope {
    public:
        Scope(Ui& ui, std::string name);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Ui& ui_;
        std::size_t previous_;
    };

private:
    // `wraps`: the item is a text that can wrap where it starts.
    void place(float width, float height, bool wraps = false);
    void record(DrawnItem::Kind kind, std::string key, std::string_view text, const Look& look,
                std::string_view hover_text);
    void record(DrawnItem item);
    std::string key_for(std::string_view label) const;
    bool scripted(const std::string& key) const;
    // The control ImGui drew last is a Tab stop (and, recorded, shows whether it has the focus).
    void note_stop(DrawnItem& item, bool text_field, bool disabled = false);
    void note_stop(DrawnItem& item, ImGuiID id, const ImRect& rect, bool text_field, bool disabled = false);
    void note_text_stop(DrawnItem& item);
    void record_label(std::string_view text, const Look& look, std::string_view tooltip, std::string_view hover_text,
                      std::optional<std::string> drawn_as);
    // Where its window shows the stop, and how far its sideways scroll moved it.
    static void place_in_view(FocusStop& stop);
    std::string shown(std::string_view text, const Look& look) const;
    // The hover text of the item drawn last, while the pointer is on it or the
    // keyboard's focus frame is (then placed beside it, above or below, not
    // over it or its frame); `item` notes where it went. Once the control is
    // pressed its hover text steps aside, until the pointer or the frame has
    // left it: what the press changed is not hidden under it.
    void item_tooltip(std::string_view text, DrawnItem* item = nullptr, ImGuiHoveredFlags flags = 0);
    // The control drawn last was pressed in this frame.
    void note_pressed();
    void show_tooltip(std::string_view text, const ImRect* beside = nullptr, DrawnItem* item = nullptr);

    FontBook& fonts_;
    UiScript* script_;
    std::vector<DrawnItem>* record_;
    FocusRing* ring_ = nullptr;
    KeyboardState* keyboard_ = nullptr;
    bool holding_ = false;
    std::optional<float> tooltip_floor_;
    float tooltip_clear_below_ = 0.0f;
    FocusRing held_;
    std::optional<std::string> text_stop_;  // next_text_is_stop
    std::string scope_;  // "a/b/" or empty

    bool in_row_ = false;
    bool row_wrap_ = false;
    bool row_first_ = true;
    float row_spacing_ = -1.0f;
    float row_top_ = 0.0f;
    float row_centre_ = 0.0f;
    std::optional<float> row_right_;
    std::optional<float> next_x_;

    // The combo box being drawn: its key, and whether ImGui has it open (items
    // may also be drawn only for a script).
    std::string combo_key_;
    bool combo_open_ = false;
    int combo_items_ = 0;
    float combo_width_ = 0.0f;
};

// A grid that scrolls sideways on its own (it can be wider than the window; the
// page scrolls only up and down), with its first columns kept in view. It is as
// tall as its rows: up and down it scrolls with the page, whose scroll bar is
// the only one that way, and the wheel over it scrolls the page (with Shift,
// the grid sideways). Out of view nothing in it is drawn (open() is false) and
// Tab brings it into view first.
struct ScrollingGridShape {
    const char* id = "";          // its height is kept under id + "_height"
    std::size_t rows = 0;         // for its height before it was first drawn (rows of two lines)
    std::span<const float> widths;  // one fixed width per column, in pixels
    int frozen_columns = 0;       // columns that stay in view when it scrolls sideways
    float column_gap = 0.0f;      // points
    float row_gap = 0.0f;         // points
};
class ScrollingGrid {
public:
    ScrollingGrid(Ui& ui, const ScrollingGridShape& shape);
    ~ScrollingGrid();
    ScrollingGrid(const ScrollingGrid&) = delete;
    ScrollingGrid& operator=(const ScrollingGrid&) = delete;

    bool open() const { return open_; }

private:
    ImGuiID height_id_;
    bool open_ = false;
};

// A line of buttons in a cell of a ScrollingGrid that may reach over the cells
// to the right (they hold nothing on that line) up to the grid's visible edge,
// and wraps there, so every button is in view at any window width.
class ActionLine {
public:
    explicit ActionLine(Ui& ui);
    ~ActionLine();
    ActionLine(const ActionLine&) = delete;
    ActionLine& operator=(const ActionLine&) = delete;

    // How far below the line of fields above it the line within the enclosing
    // scope reaches, as last drawn (one line of buttons before it was): what the
    // fields' hover texts keep clear of.
    static float reach();

private:
    Ui& ui_;
    float top_ = 0.0f;  // on the screen
    float clear_below_ = 0.0f;  // the fields' hover texts', while the buttons' own go by them
};

}  // namespace cvsb::ui
