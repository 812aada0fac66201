#include "ui/array_editor.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "ui/action_result.hpp"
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

// The saved-arrays row: "Array:", the combo box, the delete button.
void show_array_selector(const StatusPageState& page, ArrayEditorRequests& requests, Ui& ui) {
    // The box takes at most the rest of the line: a long name is cut, not the window.
    const float room = ui.right_edge() - ImGui::GetCursorPosX() - ui.text_width("Array:", body()) -
                       ImGui::GetStyle().ItemSpacing.x;
    ui.begin_row(true);
    ui.align_to_frames();
    ui.label("Array:", body().in(kGray));
    if (ui.begin_combo("array", page.selected_array.value_or(kAutoItem), room)) {
        requests.choice = show_array_combo_items(page.saved_arrays, page.selected_array, ui);
        ui.end_combo();
    }
    if (page.selected_array) requests.delete_selected = ui.button("🗑 Delete this array");
    ui.end_row();
}

// ---------------------------------------------------------------- picker cells

void show_device_cell(const DevicePickerRow& row, Ui& ui) {
    const bool labelled = row.label && !utf8::trim_white_space(*row.label).empty();
    ui.begin_row(true);
    ui.label(labelled ? *row.label : row.device, labelled ? body().with_strong() : body());
    if (row.input) ui.label(fmt::format("— ch {}", *row.input + 1), body().in(kHeadingBlue), kInputHover);
    ui.end_row();
    if (labelled) ui.label(row.device, small().in(kGray));
}

// A running channel reads as the Microphones grid shows it: capturing (silent
// or not), still starting, or gone from the average because its source stopped.
void show_running_status(const ChannelState& channel, Ui& ui) {
    switch (channel.source) {
    case SourceState::Absent:
        ui.label("absent — out of the average until it returns", body().in(kRed));
        break;
    case SourceState::Starting:
        ui.label("● starting", body().in(kGray));
        break;
    case SourceState::Live:
    case SourceState::Unknown:
        if (channel.silent) {
            ui.label("● capturing · silent", body().in(kAmber));
        } else {
            ui.label("● capturing", body().in(kGreen));
        }
        break;
    }
}

void show_status_cell(const DevicePickerRow& row, const std::vector<ChannelState>& channels, Ui& ui) {
    if (!row.present) {
        ui.label("saved pick — not connected", body().in(kAmber));
    } else if (row.capture_index && row.picked) {
        show_running_status(channel_state_at(channels, *row.capture_index), ui);
    } else if (row.capture_index) {
        ui.label("muted now — drops from array on save", body().in(kAmber));
    } else if (!row.usable) {
        ui.label("✖ " + row.probe_error.value_or("incompatible"), body().in(kRed));
    } else if (row.input) {
        ui.label("one input — check it, then save & restart", body().in(kGray));
    } else if (row.input_count < 2) {
        ui.label("idle — save & restart to include", body().in(kGray));
    } else {
        ui.label("whole device (auto) — save & restart to include", body().in(kGray));
    }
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

    show_array_selector(page, requests, ui);
    show_action_result(page, ActionPlace::ArraySelector, ui);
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
        ui.label("⚠ " + failure.os_name + " — " + failure.reason, body().in(kAmber));
    }
    ui.space(6.0f);
    show_array_buttons(page, requests, ui);
    ui.space(4.0f);
    show_save_as_row(page, requests, ui);
    show_action_result(page, ActionPlace::ArrayButtons, ui);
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
        // Why a box cannot be ticked shows on hover and when the keyboard is on it.
        const TickGate gate = tick_gate(row, picks);
        ui.next_cell();
        if (ui.checkbox("In array", row.picked, gate.enabled, gate.why) && row.capture_index) {
            requests.exclusions.push_back(ExclusionChange{*row.capture_index, !row.picked});
        }
        ui.next_cell();
        show_device_cell(row, ui);
        ui.next_cell();
        show_status_cell(row, channels, ui);
    }
    ui.end_grid();
}

void show_array_editor(HelperApp& app, Ui& ui) {
    ArrayEditorRequests requests;
    draw_array_editor(app, requests, ui);
    handle_array_requests(app, requests);
}

}  // namespace cvsb::ui
