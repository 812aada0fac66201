#include "ui/microphones.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "ui/app.hpp"
#include "ui/mic_actions.hpp"
#include "util/utf8.hpp"

namespace cvsb::ui {
namespace {

// CH | Name | Zone | Listening pos. | Cal | Source | Vendor | Product | Serial;
// each row's action buttons sit on a line of their own under its Name.
constexpr int kColumns = 9;
constexpr int kFrozenColumns = 2;  // CH and Name stay in view when the grid scrolls sideways
constexpr float kColumnGap = 10.0f;
constexpr float kRowGap = 4.0f;
// The text columns' widths in a narrow window; a wider one gives them the rest
// of its width: Source up to its longest possible text, then Name and Zone.
constexpr float kNameWidth = 120.0f;
constexpr float kZoneWidth = 96.0f;
constexpr float kNameMaxWidth = 360.0f;
constexpr float kZoneMaxWidth = 300.0f;
// Wide enough for a live pick ("live · ch 2 of 4 (locked on signal)"); the
// silence hint and longer texts are cut and shown whole on hover.
constexpr float kSourceWidth = 230.0f;

constexpr const char* kZoneHint = "Lane 1:R, Lane 2:L";
constexpr const char* kZoneHover =
    "Zone/lane membership, comma-separated, each with an optional position role — a center mic can be \"Lane 1:R, "
    "Lane 2:L\". VARN lane muting keys on these; ships to the portal on connect.";
constexpr const char* kListeningHover = "Used for distance/delay and full-system measurements.";
constexpr const char* kFlatHover =
    "Apply a flat (no correction) calibration instantly — no file needed. Use when your mic is already flat or to "
    "quickly proceed without an OEM .cal file.";
constexpr const char* kSilentHint = "silent — check +48V phantom / cable / input gain";
constexpr const char* kSilentTip =
    "This input has delivered nothing but digital silence (≤ −120 dBFS) for over five seconds. The stream is open "
    "and on time, so the fault is upstream of the interface: +48V phantom power off, XLR unplugged, or the input "
    "gain at zero.";
constexpr const char* kInterleaveTip =
    "Which interleaved slot of this device feeds the channel, and whether it is still delivering samples. A channel "
    "that goes quiet is excluded from the average and reports the floor — its slot is kept, never silently "
    "re-indexed.";
constexpr const char* kSavedNameTip = "Name saved with the array. Windows may have renumbered this device since.";
constexpr const char* kDropHover = "Drop this mic from the saved array (Save & restart to apply).";
constexpr const char* kCalYes = "✅ yes";
constexpr const char* kCalNo = "⚠ no";
constexpr const char* kRemove = "🗑 Remove";
constexpr const char* kIncluded = "✅ In array";
constexpr const char* kExcluded = "🚫 Excluded";
constexpr const char* kAbsent = "⛔ Absent";
constexpr const char* kAbsentHover =
    "This mic delivers no samples: it is out of the spatial average until it returns.";

bool flag_at(const std::vector<bool>& flags, std::size_t i) { return i < flags.size() && flags[i]; }

// The widths of what changes while the program runs, so nothing after it moves:
// the Cal texts, and the calibration and exclusion buttons in their widest state.
struct Widths {
    float cal = 0.0f;
    float remove = 0.0f;
    float exclusion = 0.0f;
    explicit Widths(const Ui& ui)
        : cal(std::max(ui.text_width(kCalYes, body()), ui.text_width(kCalNo, body()))),
          remove(ui.button_width(kRemove)),
          exclusion(std::max({ui.button_width(kIncluded), ui.button_width(kExcluded), ui.button_width(kAbsent)})) {}
};

// The grid's column widths for this frame.
struct Columns {
    float width[kColumns] = {};
    float total = 0.0f;  // with the gaps between the columns
    float name() const { return width[1]; }
    float zone() const { return width[2]; }
    float source() const { return width[5]; }
};

// A text cell of a row, on the line of the row's fields; with a `stop`, the
// arrows stop on it (the grid scrolls sideways to show it).
void cell_label(Ui& ui, std::string_view text, const Look& look = {}, std::string_view stop = {}) {
    ui.next_cell();
    ui.align_to_frames();
    if (!stop.empty()) ui.next_text_is_stop(stop);
    ui.label(text, look);
}

constexpr const char* kHeaders[kColumns] = {"CH",     "Name",   "Zone",    "Listening pos.", "Cal",
                                            "Source", "Vendor", "Product", "Serial"};

// The widest text the Source cell of a channel can show, in any state.
float widest_source(const Ui& ui, const ChannelState& now) {
    float widest = 0.0f;
    for (SourceState source : {SourceState::Starting, SourceState::Live, SourceState::Absent}) {
        for (bool locked : {false, true}) {
            for (bool silent : {false, true}) {
                ChannelState s = now;
                s.source = source;
                s.locked = locked;
                s.silent = silent && source != SourceState::Absent;
                widest = std::max(widest, ui.text_width(describe_source(s).text, body()));
            }
        }
    }
    return widest;
}

// Every column as wide as what it shows; the text columns (Source, Name, Zone)
// take what the window has beyond that. The widths depend on the window and on
// what does not change while the program runs, so nothing moves when a mic's
// state changes.
Columns lay_out_columns(const Ui& ui, const UiState& state, const MicGridCopies& copies, const Widths& widths) {
    Columns c;
    for (int k = 0; k < kColumns; ++k) c.width[k] = ui.text_width(kHeaders[k], body().with_strong());
    // Whole pixels: a text's box ends on the pixel after its last fraction, and a
    // cell scrolled to the grid's edge shows it whole.
    auto at_least = [&](int k, float w) { c.width[k] = std::max(c.width[k], std::ceil(w)); };
    const float dash = ui.text_width("—", body());
    at_least(3, ImGui::GetFrameHeight());  // the radio button
    at_least(4, widths.cal);
    float source_need = ui.px(kSourceWidth);
    for (std::size_t i = 0; i < state.descriptors.size(); ++i) {
        const capture::ChannelDescriptor& d = state.descriptors[i];
        at_least(0, ui.text_width(fmt::format("{}", d.channel), mono()));
        at_least(6, ui.text_width(d.vendor.value_or("?"), body()));
        at_least(7, ui.text_width(d.product.value_or("?"), body()));
        at_least(8, ui.text_width(d.serial.value_or("—"), mono()));
        source_need = std::max(source_need, widest_source(ui, channel_state_at(copies.channels, i)));
    }
    if (!copies.missing.empty()) {
        for (int k : {0, 3, 6, 7, 8}) at_least(k, dash);
        at_least(5, ui.text_width("not connected", body()));
    }
    c.width[1] = ui.px(kNameWidth);
    c.width[2] = ui.px(kZoneWidth);
    c.width[5] = std::max(c.width[5], ui.px(kSourceWidth));
    const float gap = ui.px(kColumnGap);
    auto total = [&] {
        float t = 0.0f;
        for (float w : c.width) t += w + gap;
        return t;
    };
    // The room beside them (the grid scrolls up and down with the page: no scroll bar of its own there).
    float extra = ImGui::GetContentRegionAvail().x - total() - 1.0f;
    if (extra > 0.0f) {
        const float source = std::min(extra, std::max(source_need - c.width[5], 0.0f));
        c.width[5] += source;
        extra -= source;
        const float name_room = ui.px(kNameMaxWidth) - ui.px(kNameWidth);
        const float name = std::min(extra * 0.55f, name_room);
        const float zone = std::min(extra - name, ui.px(kZoneMaxWidth) - ui.px(kZoneWidth));
        c.width[1] += std::min(extra - zone, name_room);
        c.width[2] += zone;
    }
    c.total = total();
    return c;
}

// The hover texts of a row's line of fields and texts leave the row's buttons
// under them in view, for the pointer as for the keyboard's frame.
class RowHoverTexts {
public:
    explicit RowHoverTexts(Ui& ui) : ui_(ui) { ui_.keep_tooltips_clear_below(ActionLine::reach()); }
    ~RowHoverTexts() { ui_.keep_tooltips_clear_below(0.0f); }
    RowHoverTexts(const RowHoverTexts&) = delete;
    RowHoverTexts& operator=(const RowHoverTexts&) = delete;

private:
    Ui& ui_;
};

void show_header(Ui& ui) {
    ImGui::TableNextRow();
    for (const char* title : kHeaders) {
        ui.next_cell();
        ui.label(title, body().with_strong());
    }
}

void show_channel_row(Ui& ui, const UiState& state, const MicGridCopies& copies, const Widths& widths,
                      const Columns& columns, std::size_t i, std::string& name_edit, std::string& zone_edit,
                      MicGridRequests& requests) {
    const capture::ChannelDescriptor& d = state.descriptors[i];
    Ui::Scope scope(ui, fmt::format("row {}", i));
    const RowHoverTexts hover_texts(ui);
    ImGui::TableNextRow();

    cell_label(ui, fmt::format("{}", d.channel), mono());

    ui.next_cell();
    const std::string& name_hint = d.product ? *d.product : d.device_uid;
    if (field_commits(ui.text_field("Name", name_edit, name_hint, columns.name(), d.device_uid))) {
        requests.name_commits.emplace_back(i, name_edit);
    }
    const bool has_cal = flag_at(copies.has_cal, i);
    const ChannelState channel = channel_state_at(copies.channels, i);
    // The buttons under the Name come after the row's fields and texts for Tab.
    ui.hold_stops(true);
    {
        ActionLine line(ui);
        show_cal_buttons(ui, i, has_cal, requests, widths.remove);
        const InclusionButton inclusion = describe_inclusion(channel);
        // Its label follows the state: an id of its own keeps the focus on it.
        if (ui.button(inclusion.label, inclusion.hover, widths.exclusion, inclusion.enabled, "inclusion")) {
            requests.toggle_excluded = i;
        }
    }
    ui.hold_stops(false);

    ui.next_cell();
    if (field_commits(ui.text_field("Zone", zone_edit, kZoneHint, columns.zone(), kZoneHover))) {
        requests.zone_commits.emplace_back(i, zone_edit);
    }

    ui.next_cell();
    const bool is_listening = copies.listening_position == i;
    if (ui.radio("Listening pos.", is_listening, kListeningHover) && !is_listening) requests.listening_position = i;

    // The texts to the right are stops for the arrows, so that the keyboard
    // reaches what lies behind the sideways scroll.
    if (has_cal) {
        cell_label(ui, kCalYes, body().in(kGreen), "Cal");
    } else {
        cell_label(ui, kCalNo, body().in(kAmber), "Cal");
    }

    const SourceCell source = describe_source(channel);
    ui.next_cell();
    ui.align_to_frames();
    ui.next_text_is_stop("Source");
    ui.fitted_label(source.text, body().in(source.colour), columns.source(), source.tooltip);

    cell_label(ui, d.vendor.value_or("?"), {}, "Vendor");
    cell_label(ui, d.product.value_or("?"), {}, "Product");
    cell_label(ui, d.serial.value_or("—"), mono(), "Serial");
    ui.release_held_stops();
}

void show_missing_row(Ui& ui, const DevicePickerRow& row, std::size_t k, MicGridRequests& requests) {
    Ui::Scope scope(ui, fmt::format("missing {}", k));
    const RowHoverTexts hover_texts(ui);
    ImGui::TableNextRow();
    cell_label(ui, "—", body().in(kGray));
    ui.next_cell();
    show_saved_member_name(ui, row);
    {
        ActionLine line(ui);
        if (ui.button(kRemove, kDropHover)) requests.drop_member = k;
    }
    for (int c = 0; c < 2; ++c) cell_label(ui, "—", body().in(kGray));  // Zone, Listening pos.
    cell_label(ui, "");                                                 // Cal
    cell_label(ui, "not connected", body().in(kAmber));
    for (int c = 0; c < 3; ++c) cell_label(ui, "—", body().in(kGray));  // Vendor, Product, Serial
}

}  // namespace

bool field_commits(const FieldEvents& e) { return e.lost_focus || (e.enter_pressed && e.changed); }

SourceCell describe_source(const ChannelState& channel) {
    if (channel.source == SourceState::Unknown) return {"—", kGray, {}};
    SourceCell cell;
    cell.text = channel.source == SourceState::Live     ? "live"
                : channel.source == SourceState::Absent ? "absent"
                                                        : "starting";
    if (channel.device_channels >= 2) {
        cell.text += " · " + capture::describe_channel_pick(channel.device_channels, channel.selected, channel.locked);
    }
    if (channel.silent) {
        cell.text += std::string(" · ") + kSilentHint;
        cell.colour = kAmber;
    } else {
        cell.colour = channel.source == SourceState::Live     ? kGreen
                      : channel.source == SourceState::Absent ? kRed
                                                              : kGray;
    }
    if (channel.last_error) {
        cell.tooltip = "Last stream error: " + *channel.last_error;
    } else {
        cell.tooltip = channel.silent ? kSilentTip : kInterleaveTip;
    }
    return cell;
}

std::string name_the_channel(const std::string& text, unsigned n) {
    // "CH 3", "CH3": the message names a channel already.
    for (std::size_t at = text.find("CH"); at != std::string::npos; at = text.find("CH", at + 1)) {
        std::size_t k = at + 2;
        if (k < text.size() && text[k] == ' ') ++k;
        if (k < text.size() && text[k] >= '0' && text[k] <= '9') return text;
    }
    return fmt::format("CH {}: {}", n, text);
}

InclusionButton describe_inclusion(const ChannelState& channel) {
    if (channel.excluded) return {kExcluded, true, ""};
    if (channel.source == SourceState::Absent) return {kAbsent, false, kAbsentHover};
    return {kIncluded, true, ""};
}

void show_cal_buttons(Ui& ui, std::size_t i, bool has_cal, MicGridRequests& requests, float remove_width) {
    if (ui.button("📂 Load file")) requests.load_cal = i;
    if (ui.button("📐 Flat cal", kFlatHover)) requests.flat_cal = i;
    // Without a calibration the place of Remove stays empty, so what follows stays put.
    if (!has_cal) {
        if (remove_width > 0.0f) ui.skip(remove_width);
    } else if (ui.button(kRemove, {}, remove_width)) {
        requests.remove_cal = i;
    }
}

void show_saved_member_name(Ui& ui, const DevicePickerRow& row) {
    const bool labelled = row.label && !util::utf8::trim_white_space(*row.label).empty();
    const std::string& shown = labelled ? *row.label : row.device;
    if (row.input) {
        ui.label(fmt::format("{} — ch {}", shown, static_cast<unsigned>(*row.input) + 1), body().in(kGray));
    } else {
        ui.label(shown, body().in(kGray));
    }
    if (labelled) {
        ui.label(row.device, small().in(kGray));
        ui.hover_text(kSavedNameTip);
    }
}

MicGridCopies take_mic_grid_copies(HelperApp& app) {
    const UiState& state = *app.state;
    MicGridCopies copies;
    copies.has_cal = state.has_cal->snapshot();
    copies.channels = channel_states(app);
    copies.listening_position = state.mic_labels->listening_position();
    copies.missing = missing_rows(app.page.picker_rows);
    return copies;
}

void show_microphones_grid(Ui& ui, const UiState& state, const MicGridCopies& copies,
                           std::vector<std::string>& name_edits, std::vector<std::string>& zone_edits,
                           MicGridRequests& requests) {
    const Widths widths(ui);
    const Columns columns = lay_out_columns(ui, state, copies, widths);
    const ScrollingGrid grid(ui, ScrollingGridShape{"mic_grid", state.descriptors.size() + copies.missing.size() + 1,
                                                    columns.width, kFrozenColumns, kColumnGap, kRowGap});
    if (!grid.open()) return;
    show_header(ui);
    for (std::size_t i = 0; i < state.descriptors.size(); ++i) {
        show_channel_row(ui, state, copies, widths, columns, i, name_edits[i], zone_edits[i], requests);
    }
    for (std::size_t k = 0; k < copies.missing.size(); ++k) {
        show_missing_row(ui, copies.missing[k], k, requests);
    }
}

void show_microphones_section(HelperApp& app, Ui& ui) {
    const UiState& state = *app.state;
    const MicGridCopies copies = take_mic_grid_copies(app);
    app.page.name_edits.resize(state.descriptors.size());
    app.page.zone_edits.resize(state.descriptors.size());
    MicGridRequests requests;
    show_microphones_grid(ui, state, copies, app.page.name_edits, app.page.zone_edits, requests);
    handle_mic_requests(app, requests);
}

}  // namespace cvsb::ui
