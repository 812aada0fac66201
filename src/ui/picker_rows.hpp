// The mic array editor's row model: the device picker's rows (the running
// capture's channels, the members of the array active at start-up, then every
// inventory device and each input of a multi-input device) with the ticks the
// user set; what the ticks pick, which boxes those picks leave free to tick, and
// the saved array the ticked rows make. The array editor draws the rows; the
// Microphones grid shows the rows of devices that are not connected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/inventory.hpp"
#include "protocol/values.hpp"
#include "registry/device_prefs.hpp"
#include "registry/mic_labels.hpp"
#include "ui/channel_state.hpp"

namespace cvsb::ui {

struct UiState;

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
    std::optional<std::string> runs_at{};  // not usable only for its rate: the rate it runs at
    // A hole of the running capture whose device was there but did not open at
    // start: the failure that says why.
    std::optional<protocol::OpenFailureFrame> open_failure{};

    bool operator==(const DevicePickerRow&) const = default;
};

// The rows for an inventory. The rows' names come from the label store's
// contents: a running channel's own name, else the device's saved one.
std::vector<DevicePickerRow> build_status_rows(const std::vector<capture::InputDeviceInfo>& inventory,
                                               const UiState& state, const registry::LabelFile& labels);

// Gives every row the name build_status_rows would give it now (after a name
// was typed in the Microphones grid), keeping the rows and their ticks.
void refresh_row_labels(std::vector<DevicePickerRow>& rows, const UiState& state, const registry::LabelFile& labels);

// A running channel's row is ticked while the channel is in the average: the
// rows follow this frame's exclusion flags, wherever they were changed.
void follow_exclusions(std::vector<DevicePickerRow>& rows, const std::vector<ChannelState>& channels);

// Distinct device names in row order: those with a picked single-input row,
// and those with a picked whole-device row.
struct ArrayPicks {
    std::vector<std::string> by_input;
    std::vector<std::string> whole;
};
ArrayPicks collect_array_picks(const std::vector<DevicePickerRow>& rows);

// Whether a row's box can be ticked: a device is in the array either whole or by
// its inputs, and an unusable device not at all. `why` says why not (its hover
// text); a ticked box can always be unticked.
struct TickGate {
    bool enabled = true;
    std::string why;
    bool operator==(const TickGate&) const = default;
};
TickGate tick_gate(const DevicePickerRow& row, const ArrayPicks& picks);

// The first device picked both as one mic and by its inputs, if any.
std::optional<std::string> picked_both_ways(const ArrayPicks& picks);

// The ticked rows as the members of a saved array, in row order.
std::vector<registry::ArrayMember> picked_members(const std::vector<DevicePickerRow>& rows);

// The rows of devices that are not connected (members of the saved array), in
// row order: the Microphones grid's "missing" rows, numbered from 0.
std::vector<DevicePickerRow> missing_rows(const std::vector<DevicePickerRow>& rows);

// Unticks missing row k (as missing_rows numbers them); returns it as it was,
// none when there is no such row.
std::optional<DevicePickerRow> unpick_missing_row(std::vector<DevicePickerRow>& rows, std::size_t k);

}  // namespace cvsb::ui
