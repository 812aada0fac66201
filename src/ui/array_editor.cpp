#include "ui/array_editor.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <imgui.h>

#include "capture/device_names.hpp"
#include "capture/records.hpp"
#include "registry/device_name.hpp"
#include "registry/device_prefs.hpp"
#include "registry/mic_labels.hpp"
#include "ui/app.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace cvsb::ui {
namespace {

constexpr const char* kAutoItem = "— auto (all compatible) —";
constexpr const char* kWholeConflict =
    "Individual inputs of this device are already in the array. Untick those first to use the whole device with "
    "auto-select instead.";
constexpr const char* kInputConflict =
    "This device is already in the array as ONE mic. Untick its whole-device row first, then pick individual inputs.";
constexpr const char* kInputHover =
    "One input of a multi-input interface. This slot reads exactly this input — nothing is auto-selected.";

// ---------------------------------------------------------------- rows

// The label saved for a device name: its own entry's, else the one label that
// all entries under a renumbered spelling of the name agree on.
std::optional<std::string> saved_label(const LabelFile& labels, const std::string& device) {
    if (auto it = labels.by_device_uid.find(device); it != labels.by_device_uid.end() && it->second.label) {
        return it->second.label;
    }
    const audio::SameDevice wanted(device);
    std::vector<std::string> found;
    for (const auto& [key, entry] : labels.by_device_uid) {
        if (key != device && entry.label && wanted.normalised(key)) {
            found.push_back(*entry.label);
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.size() == 1) return found.front();
    return std::nullopt;
}

// A running channel's row shows the channel's name, else the device's saved one.
std::optional<std::string> running_row_label(const UiState& state, const LabelFile& labels, std::size_t channel,
                                             const std::string& device) {
    auto channel_label = read_channel_label(*state.mic_labels, channel);
    return channel_label && channel_label->label ? channel_label->label : saved_label(labels, device);
}

const audio::InputDeviceInfo* find_device(const std::vector<audio::InputDeviceInfo>& inventory,
                                          const std::string& name) {
    for (const auto& d : inventory) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

bool has_row(const std::vector<DevicePickerRow>& rows, const std::string& device,
             const std::optional<std::uint16_t>& input) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const DevicePickerRow& r) { return r.device == device && r.input == input; });
}

// A row of a connected device, not of the running capture.
DevicePickerRow inventory_row(const audio::InputDeviceInfo& d, std::optional<std::string> label,
                              std::optional<std::uint16_t> input, std::uint16_t input_count, bool picked) {
    DevicePickerRow row;
    row.device = d.name;
    row.label = std::move(label);
    row.probe_error = d.probe_error;
    row.input = input;
    row.input_count = input_count;
    row.present = true;
    row.usable = d.usable;
    row.picked = picked;
    return row;
}

std::uint16_t inputs_of(const audio::InputDeviceInfo& d) {
    return static_cast<std::uint16_t>(
        std::clamp<std::size_t>(d.max_channels, 1, static_cast<std::size_t>(audio::MAX_CHANNELS)));
}

void add_running_rows(std::vector<DevicePickerRow>& rows, const std::vector<audio::InputDeviceInfo>& inventory,
                      const UiState& state, const LabelFile& labels) {
    for (std::size_t i = 0; i < state.descriptors.size(); ++i) {
        const audio::ChannelDescriptor& d = state.descriptors[i];
        DevicePickerRow row;
        row.capture_index = i;
        row.device = audio::input_uid_device(d.device_uid);
        row.mic_id = d.mic_id;
        row.input = d.input;
        if (const auto* info = find_device(inventory, row.device)) {
            row.present = true;
            row.usable = info->usable;
            row.probe_error = info->probe_error;
            row.input_count = std::max<std::uint16_t>(info->max_channels, 1);
        } else {
            row.input_count = d.input ? static_cast<std::uint16_t>(*d.input + 1) : 1;
        }
        row.label = running_row_label(state, labels, i, row.device);
        row.picked = true;
        rows.push_back(std::move(row));
    }
}

void add_saved_member_rows(std::vector<DevicePickerRow>& rows, const std::vector<audio::InputDeviceInfo>& inventory,
                           const UiState& state, const LabelFile& labels) {
    if (!state.saved_members) return;
    const std::vector<ArrayMember>& members = *state.saved_members;
    // A capture opened from the array already shows its first members as running rows.
    const std::size_t skip = state.from_saved_array ? std::min(state.descriptors.size(), members.size()) : 0;
    std::vector<std::string> devices;
    for (const auto& d : inventory) devices.push_back(d.name);

    for (std::size_t m = skip; m < members.size(); ++m) {
        const ArrayMember& member = members[m];
        if (has_row(rows, member.name, member.channel)) continue;
        // By name only: neither the member's nor any device's stable id takes part.
        const auto binding = audio::match_saved_slots({member.name}, {std::nullopt}, {member.channel}, devices, {});
        const std::optional<std::string>& bound = binding.front().device;
        if (bound && !has_row(rows, *bound, member.channel)) {
            const auto* info = find_device(inventory, *bound);
            rows.push_back(inventory_row(*info, saved_label(labels, *bound), member.channel,
                                         std::max<std::uint16_t>(info->max_channels, 1), true));
            continue;
        }
        DevicePickerRow row;
        row.device = member.name;
        row.label = saved_label(labels, member.name);
        row.input = member.channel;
        row.input_count = member.channel ? static_cast<std::uint16_t>(*member.channel + 1) : 1;
        row.picked = true;
        rows.push_back(std::move(row));
    }
}

void add_inventory_rows(std::vector<DevicePickerRow>& rows, const std::vector<audio::InputDeviceInfo>& inventory,
                        const UiState& state, const LabelFile& labels) {
    for (const auto& d : inventory) {
        const std::uint16_t inputs = inputs_of(d);
        const bool listed =
            std::any_of(rows.begin(), rows.end(), [&](const DevicePickerRow& r) { return r.device == d.name; });
        if (!listed) {
            // In auto mode every usable device is captured whole.
            rows.push_back(
                inventory_row(d, saved_label(labels, d.name), std::nullopt, inputs, !state.saved_members && d.usable));
        }
        if (d.max_channels > 1) {
            for (std::uint16_t k = 0; k < inputs; ++k) {
                if (has_row(rows, d.name, k)) continue;
                rows.push_back(inventory_row(d, saved_label(labels, d.name), k, inputs, false));
            }
        }
    }
}

// ---------------------------------------------------------------- the store

// The note a success message carries when the store it replaced did not parse.
std::string kept_copy_note(const KeptCopy& kept) {
    if (!kept) return "";
    return "; the unreadable file was kept as " + kept->filename().string();
}

void request_restart(HelperApp& app) { app.state->restart_requested->store(true); }

// Runs one change of the saved arrays on the store's file; an error is reported
// with `failed` in front and ends the action.
template <class Change>
std::optional<SelectionChange> change_store(HelperApp& app, std::string_view failed, Change change) {
    auto path = device_selection_path();
    Result<SelectionChange> done = path.ok() ? change(*path) : Result<SelectionChange>(path.error());
    if (!done.ok()) {
        report_action(app, true, std::string(failed) + failure_text(done.error()));
        return std::nullopt;
    }
    return std::move(*done);
}

void delete_selected_array(HelperApp& app) {
    StatusPageState& page = app.page;
    const std::string name = *page.selected_array;
    auto done = change_store(app, "Delete failed: ",
                             [&](const std::filesystem::path& path) { return delete_saved_array_at(path, name); });
    if (!done) return;
    std::erase(page.saved_arrays, name);
    page.selected_array.reset();
    report_action(app, false, "Array \"" + name + "\" deleted — auto mode. Restarting…" + kept_copy_note(done->kept_copy));
    request_restart(app);
}

// ---------------------------------------------------------------- picker cells

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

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

std::string plural(std::size_t n, std::string_view word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

}  // namespace

// ---------------------------------------------------------------- rows

std::vector<DevicePickerRow> build_status_rows(const std::vector<audio::InputDeviceInfo>& inventory,
                                               const UiState& state, const LabelFile& labels) {
    std::vector<DevicePickerRow> rows;
    add_running_rows(rows, inventory, state, labels);
    add_saved_member_rows(rows, inventory, state, labels);
    add_inventory_rows(rows, inventory, state, labels);
    return rows;
}

void refresh_row_labels(std::vector<DevicePickerRow>& rows, const UiState& state, const LabelFile& labels) {
    for (DevicePickerRow& row : rows) {
        row.label = row.capture_index ? running_row_label(state, labels, *row.capture_index, row.device)
                                      : saved_label(labels, row.device);
    }
}

ArrayPicks collect_array_picks(const std::vector<DevicePickerRow>& rows) {
    ArrayPicks picks;
    for (const auto& row : rows) {
        if (!row.picked) continue;
        auto& list = row.input ? picks.by_input : picks.whole;
        if (!contains(list, row.device)) list.push_back(row.device);
    }
    return picks;
}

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

std::optional<ArrayChoice> show_array_selector(HelperApp& app, Ui& ui) {
    StatusPageState& page = app.page;
    std::optional<ArrayChoice> choice;
    // The box takes at most the rest of the line: a long name is cut, not the window.
    const float room = ui.right_edge() - ImGui::GetCursorPosX() - ui.text_width("Array:", body()) -
                       ImGui::GetStyle().ItemSpacing.x;
    ui.begin_row(true);
    ui.align_to_frames();
    ui.label("Array:", body().in(kGray));
    if (ui.begin_combo("array", page.selected_array.value_or(kAutoItem), room)) {
        choice = show_array_combo_items(page.saved_arrays, page.selected_array, ui);
        ui.end_combo();
    }
    bool delete_clicked = false;
    if (page.selected_array) delete_clicked = ui.button("🗑 Delete this array");
    ui.end_row();
    if (delete_clicked) {
        choice.reset();
        delete_selected_array(app);
    }
    return choice;
}

void switch_array_and_restart(HelperApp& app, const ArrayChoice& choice) {
    auto done = change_store(app, "Switch failed: ",
                             [&](const std::filesystem::path& path) { return set_active_array_at(path, choice.name); });
    if (!done) return;
    app.page.selected_array = choice.name;
    report_action(app, false,
                  "Switching to " + choice.name.value_or("auto mode") + " — restarting the helper…" +
                      kept_copy_note(done->kept_copy));
    request_restart(app);
}

// ---------------------------------------------------------------- picker

void show_device_picker(std::vector<DevicePickerRow>& rows, const std::vector<ChannelState>& channels,
                        const ArrayPicks& picks, std::vector<ExclusionChange>& changes, Ui& ui) {
    if (!ui.begin_grid("device_picker", 3, 10.0f, 4.0f, true, 1)) return;
    for (const char* header : {"In array", "Device", "Status"}) {
        ui.next_cell();
        ui.label(header, body().with_strong());
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        DevicePickerRow& row = rows[i];
        Ui::Scope scope(ui, "row " + std::to_string(i));
        // A running channel is ticked while it is in the average.
        if (row.capture_index) row.picked = !channel_state_at(channels, *row.capture_index).excluded;
        const bool selectable = row.usable || !row.present;
        bool conflict = false;
        if (!row.picked && selectable) {
            conflict = row.input ? contains(picks.whole, row.device) : contains(picks.by_input, row.device);
        }
        const bool enabled = selectable && (row.picked || !conflict);
        // Why a box cannot be ticked, shown on hover and when the keyboard is on it.
        std::string hover;
        if (conflict) {
            hover = row.input ? kInputConflict : kWholeConflict;
        } else if (!selectable) {
            hover = "Not usable: " + row.probe_error.value_or("incompatible");
        }

        ui.next_cell();
        if (ui.checkbox("In array", row.picked, enabled, hover) && row.capture_index) {
            changes.push_back(ExclusionChange{*row.capture_index, !row.picked});
        }
        ui.next_cell();
        show_device_cell(row, ui);
        ui.next_cell();
        show_status_cell(row, channels, ui);
    }
    ui.end_grid();
}

// ---------------------------------------------------------------- buttons

void save_array_and_restart(HelperApp& app, std::string_view name) {
    StatusPageState& page = app.page;
    const ArrayPicks picks = collect_array_picks(page.picker_rows);
    for (const auto& device : picks.by_input) {
        if (contains(picks.whole, device)) {
            report_action(app, true,
                   "“" + device + "” is picked both as one mic and as individual inputs. Pick one or the other.");
            return;
        }
    }
    std::vector<ArrayMember> members;
    for (const auto& row : page.picker_rows) {
        if (row.picked) members.push_back(ArrayMember{row.device, row.mic_id, row.input});
    }
    if (members.empty()) {
        report_action(app, true, "Pick at least one mic for the array (or use Auto mode).");
        return;
    }
    auto done = change_store(app, "Save failed: ", [&](const std::filesystem::path& path) {
        return save_named_array_at(path, name, members);
    });
    if (!done) return;
    const std::string& key = done->name;
    if (!contains(page.saved_arrays, key)) {
        page.saved_arrays.push_back(key);
        std::sort(page.saved_arrays.begin(), page.saved_arrays.end());
    }
    page.selected_array = key;
    report_action(app, false,
                  "Array \"" + key + "\" saved (" + plural(members.size(), "mic") + ") — restarting the helper…" +
                      kept_copy_note(done->kept_copy));
    request_restart(app);
}

void show_array_buttons(HelperApp& app, Ui& ui) {
    StatusPageState& page = app.page;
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
    const bool save = ui.button(shown_label, shown_label == save_label ? std::string_view{} : save_label);
    const bool to_auto =
        ui.button("♻ Auto (all compatible mics)", "Boot with every compatible mic. Saved arrays are kept.");
    const bool refresh =
        ui.button("🔄 Refresh devices",
                  "Re-scan inputs — plug in a mic and refresh to see it. It joins the array after Save & restart.");
    ui.end_row();

    if (save) save_array_and_restart(app, page.selected_array.value_or("Default"));
    if (to_auto) switch_array_and_restart(app, ArrayChoice{});
    if (refresh) {
        std::vector<audio::InputDeviceInfo> inventory;
        if (app.services.list_input_devices) inventory = app.services.list_input_devices(app.state->sample_rate);
        page.picker_rows = build_status_rows(inventory, *app.state, page.labels);
        report_action(app, false, "Device list refreshed — " + plural(inventory.size(), "input") + " detected");
    }
}

void show_save_as_row(HelperApp& app, Ui& ui) {
    ui.begin_row(true);
    ui.align_to_frames();
    ui.label("Save as new array:", body().in(kGray));
    const FieldEvents field =
        ui.text_field("save_as_name", app.page.save_as_name, "e.g. Car cabin 4-mic", ui.px(180.0f));
    const bool clicked = ui.button("💾 Save as & restart");
    ui.end_row();
    // Enter in the field does what the button does.
    if (!clicked && !(field.lost_focus && field.enter_pressed)) return;
    const std::string_view name = utf8::trim_white_space(app.page.save_as_name);
    if (name.empty()) {
        report_action(app, true, "Type a name for the new array first.");
        return;
    }
    save_array_and_restart(app, std::string(name));
}

// ---------------------------------------------------------------- the section

void show_array_editor(HelperApp& app, Ui& ui) {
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

    if (auto choice = show_array_selector(app, ui)) switch_array_and_restart(app, *choice);
    ui.space(6.0f);

    if (page.picker_rows.empty()) {
        ui.label("No input devices detected — plug in your USB mics.", body().in(kRed));
        return;
    }

    audio::ExcludedChannels& exclusions = *app.state->excluded_channels;
    const ArrayPicks picks = collect_array_picks(page.picker_rows);
    std::vector<ExclusionChange> changes;
    show_device_picker(page.picker_rows, channel_states(app), picks, changes, ui);
    if (!changes.empty()) {
        std::lock_guard lock(exclusions.mutex);
        auto& flags = exclusions.flags;
        for (const auto& change : changes) {
            if (change.index < flags.size()) flags[change.index] = change.excluded;
        }
    }

    for (const auto& failure : app.state->open_failures) {
        ui.label("⚠ " + failure.os_name + " — " + failure.reason, body().in(kAmber));
    }
    ui.space(6.0f);
    show_array_buttons(app, ui);
    ui.space(4.0f);
    show_save_as_row(app, ui);
}

}  // namespace cvsb::ui
