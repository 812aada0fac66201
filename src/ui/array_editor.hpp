// The mic array editor, the "Mic array — detected inputs" section of the status
// page: the device picker over the inventory, the running capture and the saved
// array, and the buttons that save, switch, delete and refresh mic arrays.
//
// The running capture is never changed in place: every action that changes
// which array is captured writes "device_selection.json" and sets
// restart_requested, and the program comes back with the new array. Only
// unticking a channel of the running capture acts at once: it leaves the
// average through excluded_channels. Every message goes to last_action.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/inventory.hpp"
#include "registry/mic_labels.hpp"
#include "ui/channel_state.hpp"

namespace cvsb::ui {

struct HelperApp;
struct UiState;
class Ui;

// One row of the device picker.
struct DevicePickerRow {
    std::optional<std::size_t> capture_index;  // rows of the running capture only
    std::string device;
    std::optional<std::string> label;
    std::optional<std::string> probe_error;
    std::optional<std::string> mic_id;
    std::optional<std::uint16_t> input;  // none: the whole device
    std::uint16_t input_count = 0;
    bool present = false;
    bool usable = false;
    bool picked = false;

    bool operator==(const DevicePickerRow&) const = default;
};

// The rows for an inventory: the running capture's channels, the members of the
// array active at start-up, then every inventory device and each input of a
// multi-input device. The rows' names come from the label store's contents.
std::vector<DevicePickerRow> build_status_rows(const std::vector<audio::InputDeviceInfo>& inventory,
                                               const UiState& state, const LabelFile& labels);

// Gives every row the name build_status_rows would give it now (after a name
// was typed in the Microphones grid), keeping the rows and their ticks.
void refresh_row_labels(std::vector<DevicePickerRow>& rows, const UiState& state, const LabelFile& labels);

// Distinct device names in row order: those with a picked single-input row,
// and those with a picked whole-device row.
struct ArrayPicks {
    std::vector<std::string> by_input;
    std::vector<std::string> whole;
};
ArrayPicks collect_array_picks(const std::vector<DevicePickerRow>& rows);

// What the saved-arrays row asks for in a frame: auto mode (no name) or a
// saved array.
struct ArrayChoice {
    std::optional<std::string> name;
    bool operator==(const ArrayChoice&) const = default;
};

// A running channel's tick changed: its new exclusion flag.
struct ExclusionChange {
    std::size_t index = 0;
    bool excluded = false;
    bool operator==(const ExclusionChange&) const = default;
};

// The section, drawn once per frame on the status page.
void show_array_editor(HelperApp& app, Ui& ui);

// The saved-arrays row ("Array:", the combo box, the delete button); returns
// the choice made in the combo box, if any.
std::optional<ArrayChoice> show_array_selector(HelperApp& app, Ui& ui);
std::optional<ArrayChoice> show_array_combo_items(const std::vector<std::string>& saved_arrays,
                                                  const std::optional<std::string>& selected_array, Ui& ui);
void switch_array_and_restart(HelperApp& app, const ArrayChoice& choice);

// `channels`: this frame's state of each running channel (its tick follows the
// exclusion flag, its Status cell the state the Microphones grid shows too).
void show_device_picker(std::vector<DevicePickerRow>& rows, const std::vector<ChannelState>& channels,
                        const ArrayPicks& picks, std::vector<ExclusionChange>& changes, Ui& ui);
void show_array_buttons(HelperApp& app, Ui& ui);
void show_save_as_row(HelperApp& app, Ui& ui);
void save_array_and_restart(HelperApp& app, std::string_view name);

}  // namespace cvsb::ui
