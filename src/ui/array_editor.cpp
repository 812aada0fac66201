#include "ui/array_editor.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "ui/app.hpp"
#include "ui/array_actions.hpp"
#include "util/utf8.hpp"

namespace cvsb::ui {
namespace {

constexpr const char* kAutoItem = "— auto (all compatible) —";
constexpr const char* kInputHover =
    "One input of a multi-input interface. This slot reads exactly this input — nothing is auto-selected.";

// ---------------------------------------------------------------- saved arrays

std::optional<ArrayChoice> show_array_combo_items(const std::vector<std::string>& saved_arrays,
                                                  const std::optional<std::string>& selected_array, Ui& ui) {
    std::optional<ArrayChoice> choice;
    // The selected entry chooses nothing.
    if (ui.combo_item(kAutoItem, !selected_array) && selected_array) choice = ArrayChoice{};
    for (const auto& name : saved_arrays) {
        const bool selected = selected_array == name;
        if (ui.combo_item(name, selected) && !selected) choice = ArrayChoice{name};
    }
    return choice;
}

// The saved-arrays row: "Array:", the combo box, the delete button. While the
// button asks, its question takes the place of the box and the button, so the
// line stays one line; its id keeps the keyboard's frame on it.
void show_array_selector(const StatusPageState& page, bool asking, ArrayEditorRequests& requests, Ui& ui) {
    const float label_room = ui.text_width("Array:", body()) + ImGui::GetStyle().ItemSpacing.x;
    ui.begin_row(true);
    ui.align_to_frames();
    ui.label("Array:", body().in(kGray));
    if (asking && page.selected_array) {
        const float room = ui.right_edge() - ImGui::GetCursorPosX() - label_room;
        const std::string question = delete_question(*page.selected_array);
        const float width = std::min(ui.button_width(question), room);
        requests.delete_selected = ui.button(question, {}, width, true, "delete_array");
        if (ImGui::IsKeyPressed(ImGui::GetIO().KeyMap[ImGuiKey_Escape], false)) requests.keep_selected = true;
    } else {
        // The box takes at most the rest of the line: a long name is cut, not the window.
        const float room = ui.right_edge() - ImGui::GetCursorPosX() - label_room;
        if (ui.begin_combo("array", page.selected_array.value_or(kAutoItem), room)) {
            requests.choice = show_array_combo_items(page.saved_arrays, page.selected_array, ui);
            ui.end_combo();
        }
        if (page.selected_array) requests.delete_selected = ui.button("🗑 Delete this array", {}, 0.0f, true, "delete_array");
    }
    ui.end_row();
}

// ---------------------------------------------------------------- picker cells

// One line, whatever the row is named: the name (the device's when it has none),
// the input, then the device's own name in small gray after a name. What does
// not fit is cut with "…", whole on hover; so naming a mic in the Microphones
// grid never moves a row.
void show_device_cell(const DevicePickerRow& row, Ui& ui) {
    const bool labelled = row.label && !util::utf8::trim_white_space(*row.label).empty();
    const std::string& name = labelled ? *row.label : row.device;
    const Look name_look = labelled ? body().with_strong() : body();
    const std::string input = row.input ? fmt::format("— ch {}", *row.input + 1) : std::string();
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const float room = ImGui::GetContentRegionAvail().x;
    const float input_width = input.empty() ? 0.0f : ui.text_width(input, body()) + gap;
    const float name_width = std::min(ui.text_width(name, name_look), std::max(room - input_width, 0.0f));
    // One text line high, the smaller device name centred on it.
    ui.begin_row(false, -1.0f, ImGui::GetFontSize());
    ui.fitted_label(name, name_look, name_width, labelled ? row.device : std::string());
    if (!input.empty()) ui.label(input, body().in(kHeadingBlue), kInputHover);
    if (labelled) {
        // In what the line has left.
        const float left = room - name_width - input_width - gap;
        if (left > ui.text_width("…", small())) ui.fitted_label(row.device, small().in(kGray), left);
    }
    ui.end_row();
}

// Shown in the Status column at the width it has: the whole text when it fits,
// else the brief one (cut with "…" in a column narrower still), the whole on hover.
void show_status_cell(const PickerStatus& status, Ui& ui) {
    const float width = ImGui::GetContentRegionAvail().x;
    const Look look = body().in(status.colour);
    if (ui.text_width(status.whole, look) <= width || status.brief == status.whole) {
        ui.fitted_label(status.whole, look, width);
    } else {
        ui.fitted_label(status.brief, look, width, status.whole);
    }
}

// The status does not show whole in a column this wide.
bool status_cut(const PickerStatus& status, float width, const Ui& ui) {
    return ui.text_width(status.whole, body()) > width;
}

// ---------------------------------------------------------------- buttons

void show_array_buttons(const StatusPageState& page, ArrayEditorRequests& requests, Ui& ui) {
    const std::string save_label = page.selected_array ? "💾 Save \"" + *page.selected_array + "\" & restart"
                                                       : std::string("💾 Save array & restart helper");
    // A long array name is cut, so the button keeps its ends and fits the line.
    const float room = ImGui::GetContentRegionAvail().x;
    std::string shown_label = save_label;
    if (page.selected_array && ui.button_width(save_label) > room) {
        const float frame = ui.button_width("💾 Save \"\" & restart");
        shown_label = "💾 Save \"" + ui.fit(*page.selected_array, body(), room - frame) + "\" & restart";
    }
    ui.begin_row(true);
    requests.save = ui.button(shown_label, shown_label == save_label ? std::string_view{} : save_label);
    requests.to_auto =
        ui.button("♻ Auto (all compatible mics)", "Boot with every compatible mic. Saved arrays are kept.");
    requests.refresh =
        ui.button("🔄 Refresh devices",
                  "Re-scan inputs — plug in a mic and refresh to see it. It joins the array after Save & restart.");
    ui.end_row();
}

void show_save_as_row(StatusPageState& page, ArrayEditorRequests& requests, Ui& ui) {
    ui.begin_row(true);
    ui.align_to_frames();
    ui.label("Save as new array:", body().in(kGray));
    const FieldEvents field = ui.text_field("save_as_name", page.save_as_name, "e.g. Car cabin 4-mic", ui.px(180.0f));
    const bool clicked = ui.button("💾 Save as & restart");
    ui.end_row();
    // Enter in the field does what the button does.
    requests.save_as = clicked || (field.lost_focus && field.enter_pressed);
}

void draw_array_editor(HelperApp& app, ArrayEditorRequests& requests, Ui& ui) {
    StatusPageState& page = app.page;
    ui.label("Mic array — detected inputs", heading().in(kHeadingBlue));
    ui.space(4.0f);
    ui.label("Every input device the OS reports is listed here. Check the mics that form your measurement array, "
             "then save — the helper restarts with exactly that array.",
             small().in(kGray));
    // Only Windows numbers the names of devices that look alike.
    if (app.state->platform == "windows") {
        ui.label("Windows renumbers USB devices (the “N-” prefix changes across replugs) — name your mics; names "
                 "follow the physical mic.",
                 small().in(kAmber));
    }
    ui.label("Multi-input interfaces (UMC404HD etc.): check one row per mic.", small().in(kGray));
    ui.space(6.0f);

    show_array_selector(page, delete_asking(page, app.services.now()), requests, ui);
    ui.space(6.0f);

    if (page.picker_rows.empty()) {
        ui.label("No input devices detected — plug in your USB mics.", body().in(kRed));
        return;
    }

    // The picks as the rows stood before they follow this frame's exclusions.
    const ArrayPicks picks = collect_array_picks(page.picker_rows);
    const std::vector<ChannelState>& channels = channel_states(app);
    follow_exclusions(page.picker_rows, channels);
    show_device_picker(page.picker_rows, channels, picks, requests, ui);

    for (const auto& failure : app.state->open_failures) {
        ui.label("⚠ " + failure.os_name + " — " + reason_without_device(failure.reason, failure.os_name),
                 body().in(kAmber));
    }
    ui.space(6.0f);
    show_array_buttons(page, requests, ui);
    ui.space(4.0f);
    show_save_as_row(page, requests, ui);
}

}  // namespace

void show_device_picker(std::vector<DevicePickerRow>& rows, const std::vector<ChannelState>& channels,
                        const ArrayPicks& picks, ArrayEditorRequests& requests, Ui& ui) {
    if (!ui.begin_grid("device_picker", 3, 10.0f, 4.0f, true, 1)) return;
    for (const char* header : {"In array", "Device", "Status"}) {
        ui.next_cell();
        ui.label(header, body().with_strong());
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        DevicePickerRow& row = rows[i];
        Ui::Scope scope(ui, "row " + std::to_string(i));
        const PickerStatus status = picker_status(row, channels);
        // Why a box cannot be ticked, or a status too long for its column, shows
        // on hover and when the keyboard is on the box.
        const TickGate gate = tick_gate(row, picks);
        std::string help = gate.why;
        if (help.empty() && status_cut(status, ui.cell_width(2), ui)) help = status.whole;
        ui.next_cell();
        if (ui.checkbox("In array", row.picked, gate.enabled, help) && row.capture_index) {
            requests.exclusions.push_back(analysis::ExclusionChange{*row.capture_index, !row.picked});
        }
        ui.next_cell();
        show_device_cell(row, ui);
        ui.next_cell();
        // A tick changes the status in this frame.
        show_status_cell(picker_status(row, channels), ui);
    }
    ui.end_grid();
}

std::string delete_question(const std::string& name) {
    return "Delete \"" + name + "\"? Press again to delete — Escape keeps it";
}

bool delete_asking(StatusPageState& page, std::chrono::steady_clock::time_point now, bool* dropped) {
    auto& ask = page.delete_ask;
    const bool over = ask && (now >= ask->until || page.selected_array != ask->name);
    if (over) ask.reset();
    if (dropped) *dropped = over;
    return ask.has_value();
}

std::string reason_without_device(const std::string& reason, const std::string& device) {
    const std::string named = "device " + device + " ";
    return reason.starts_with(named) ? reason.substr(named.size()) : reason;
}

PickerStatus picker_status(const DevicePickerRow& row, const std::vector<ChannelState>& channels) {
    if (!row.present) return {"saved pick — not connected", "not connected", kAmber};
    // A channel of the running capture whose device is there but cannot be
    // opened (a hole of the saved array) says why, not only that it is absent.
    const bool hole = row.capture_index && channel_state_at(channels, *row.capture_index).source == SourceState::Absent;
    if ((!row.capture_index || hole) && !row.usable) {
        const std::string reason = row.probe_error ? reason_without_device(*row.probe_error, row.device) : "incompatible";
        const std::string whole = "✖ " + reason;
        return {whole, row.runs_at ? "✖ runs at " + *row.runs_at : whole, kRed};
    }
    // Its open said why where the listing did not (a source suspended then).
    if (hole && row.open_failure) {
        const std::string whole = "✖ " + reason_without_device(row.open_failure->reason, row.open_failure->os_name);
        return {whole, whole, kRed};
    }
    if (row.capture_index && !row.picked) return {"muted now — drops from array on save", "muted now", kAmber};
    if (row.capture_index) {
        const ChannelState channel = channel_state_at(channels, *row.capture_index);
        switch (channel.source) {
        case SourceState::Absent:
            return {"absent — out of the average until it returns", "absent — out of the average", kRed};
        case SourceState::Starting:
            return {"● starting", "● starting", kGray};
        case SourceState::Live:
        case SourceState::Unknown:
            if (channel.silent) return {"● capturing · silent", "● capturing · silent", kAmber};
            return {"● capturing", "● capturing", kGreen};
        }
    }
    if (row.input) return {"one input — check it, then save & restart", "one input", kGray};
    if (row.input_count < 2) return {"idle — save & restart to include", "idle", kGray};
    return {"whole device (auto) — save & restart to include", "whole device (auto)", kGray};
}

void show_array_editor(HelperApp& app, Ui& ui) {
    ArrayEditorRequests requests;
    draw_array_editor(app, requests, ui);
    handle_array_requests(app, requests);
}

}  // namespace cvsb::ui
