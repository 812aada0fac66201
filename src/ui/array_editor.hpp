// The mic array editor, the "Mic array — detected inputs" section of the status
// page: the saved-arrays row, the device picker over the editor's rows
// (picker_rows.hpp) and the buttons that save, switch, delete and refresh mic
// arrays. Drawing only records what the user asked for (ArrayEditorRequests);
// array_actions carries the requests out after the section is drawn.
//
// The running capture is never changed in place: every action that changes
// which array is captured writes "device_selection.json" and asks for a
// restart, and the program comes back with the new array. Only
// unticking a channel of the running capture acts at once: it leaves the
// average through excluded_channels. Every message goes to last_action and
// shows under the row of the control that was pressed: the Array row, or the
// save buttons.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "analysis/mic_map.hpp"
#include "ui/channel_state.hpp"
#include "ui/picker_rows.hpp"
#include "ui/theme.hpp"

namespace cvsb::ui {

struct HelperApp;
struct StatusPageState;
class Ui;

// What the saved-arrays row asks for in a frame: auto mode (no name) or a
// saved array.
struct ArrayChoice {
    std::optional<std::string> name;
    bool operator==(const ArrayChoice&) const = default;
};

// A running channel's tick changed: its new exclusion flag.
using analysis::ExclusionChange;

// What the section's controls asked for in one frame.
struct ArrayEditorRequests {
    std::optional<ArrayChoice> choice;        // made in the combo box
    // The delete button of the selected array was pressed: the first press
    // asks, a second one while it asks deletes. A choice in the same frame is dropped.
    bool delete_selected = false;
    bool keep_selected = false;               // Escape while the button asks
    std::vector<analysis::ExclusionChange> exclusions;  // ticks of running channels, in row order
    bool save = false;                        // under the selected array's name ("Default" in auto mode)
    bool to_auto = false;
    bool refresh = false;  // list the devices again
    bool save_as = false;  // under the name in the save-as field (the button, or Enter in the field)
};

// The section, drawn once per frame on the status page; its requests are
// carried out once it is drawn.
void show_array_editor(HelperApp& app, Ui& ui);

// How long the delete button asks before it goes back to itself.
inline constexpr std::chrono::seconds kDeleteAskFor{5};
// The question the delete button asks in place, for the array as it is named.
std::string delete_question(const std::string& name);
// Whether the delete button asks now (about the selected array); a question
// whose time is over is dropped. True also when it was dropped just now
// (`dropped`), so the window draws the button again.
bool delete_asking(StatusPageState& page, std::chrono::steady_clock::time_point now, bool* dropped = nullptr);

// A device picker row's status: the whole text, and a brief one for a column
// too narrow for it (the whole then shows on hover and beside the row's tick
// box). It keeps to one line whatever the state, so no row below moves.
struct PickerStatus {
    std::string whole;
    std::string brief;
    Rgb colour;
    bool operator==(const PickerStatus&) const = default;
};
PickerStatus picker_status(const DevicePickerRow& row, const std::vector<ChannelState>& channels);

// A reason about a device without the device's name in front ("device X
// doesn't support …" → "doesn't support …"), for where the name is shown beside it.
std::string reason_without_device(const std::string& reason, const std::string& device);

// The picker's grid. `channels`: this frame's state of each running channel
// (the Status cell shows what the Microphones grid shows); `picks`: what
// decides which boxes can be ticked. A tick of a running channel is recorded.
void show_device_picker(std::vector<DevicePickerRow>& rows, const std::vector<ChannelState>& channels,
                        const ArrayPicks& picks, ArrayEditorRequests& requests, Ui& ui);

}  // namespace cvsb::ui
