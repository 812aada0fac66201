#include "ui/picker_rows.hpp"

#include <algorithm>

#include "capture/device_names.hpp"
#include "capture/records.hpp"
#include "ui/ui_state.hpp"

namespace cvsb::ui {
namespace {

constexpr const char* kWholeConflict =
    "Individual inputs of this device are already in the array. Untick those first to use the whole device with "
    "auto-select instead.";
constexpr const char* kInputConflict =
    "This device is already in the array as ONE mic. Untick its whole-device row first, then pick individual inputs.";

// A running channel's row shows the channel's name, else the device's saved one.
std::optional<std::string> running_row_label(const UiState& state, const registry::LabelFile& labels, std::size_t channel,
                                             const std::string& device) {
    auto channel_label = state.mic_labels->label(channel);
    return channel_label && channel_label->label ? channel_label->label : saved_device_label(labels, device);
}

const capture::InputDeviceInfo* find_device(const std::vector<capture::InputDeviceInfo>& inventory,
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

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// A row of a connected device, not of the running capture.
DevicePickerRow inventory_row(const capture::InputDeviceInfo& d, std::optional<std::string> label,
                              std::optional<std::uint16_t> input, std::uint16_t input_count, bool picked) {
    DevicePickerRow row;
    row.device = d.name;
    row.label = std::move(label);
    row.probe_error = d.probe_error;
    row.runs_at = d.runs_at;
    row.input = input;
    row.input_count = input_count;
    row.present = true;
    row.usable = d.usable;
    row.picked = picked;
    return row;
}

// Why channel i's device, listed at start, did not open: the listing may have
// found nothing wrong with it (a source suspended while listed).
std::optional<protocol::OpenFailureFrame> open_failure_of(const UiState& state, std::size_t i) {
    for (const auto& f : state.open_failures) {
        if (f.slot && *f.slot == i && f.reason != "not connected") return f;
    }
    return std::nullopt;
}

std::uint16_t inputs_of(const capture::InputDeviceInfo& d) {
    return static_cast<std::uint16_t>(
        std::clamp<std::size_t>(d.max_channels, 1, static_cast<std::size_t>(capture::MAX_CHANNELS)));
}

void add_running_rows(std::vector<DevicePickerRow>& rows, const std::vector<capture::InputDeviceInfo>& inventory,
                      const UiState& state, const registry::LabelFile& labels) {
    for (std::size_t i = 0; i < state.descriptors.size(); ++i) {
        const capture::ChannelDescriptor& d = state.descriptors[i];
        DevicePickerRow row;
        row.capture_index = i;
        row.device = capture::input_uid_device(d.device_uid);
        row.mic_id = d.mic_id;
        row.input = d.input;
        if (const auto* info = find_device(inventory, row.device)) {
            row.present = true;
            row.usable = info->usable;
            row.probe_error = info->probe_error;
            row.runs_at = info->runs_at;
            row.input_count = std::max<std::uint16_t>(info->max_channels, 1);
        } else {
            row.input_count = d.input ? static_cast<std::uint16_t>(*d.input + 1) : 1;
        }
        row.label = running_row_label(state, labels, i, row.device);
        row.open_failure = open_failure_of(state, i);
        row.picked = true;
        rows.push_back(std::move(row));
    }
}

void add_saved_member_rows(std::vector<DevicePickerRow>& rows, const std::vector<capture::InputDeviceInfo>& inventory,
                           const UiState& state, const registry::LabelFile& labels) {
    if (!state.saved_members) return;
    const std::vector<registry::ArrayMember>& members = *state.saved_members;
    // A capture opened from the array already shows its first members as running rows.
    const std::size_t skip = state.from_saved_array ? std::min(state.descriptors.size(), members.size()) : 0;
    std::vector<std::string> devices;
    for (const auto& d : inventory) devices.push_back(d.name);

    for (std::size_t m = skip; m < members.size(); ++m) {
        const registry::ArrayMember& member = members[m];
        if (has_row(rows, member.name, member.channel)) continue;
        // By name only: neither the member's nor any device's stable id takes part.
        const auto binding = capture::match_saved_slots({member.name}, {std::nullopt}, {member.channel}, devices, {});
        const std::optional<std::string>& bound = binding.front().device;
        if (bound && !has_row(rows, *bound, member.channel)) {
            const auto* info = find_device(inventory, *bound);
            rows.push_back(inventory_row(*info, saved_device_label(labels, *bound), member.channel,
                                         std::max<std::uint16_t>(info->max_channels, 1), true));
            continue;
        }
        DevicePickerRow row;
        row.device = member.name;
        row.label = saved_device_label(labels, member.name);
        row.input = member.channel;
        row.input_count = member.channel ? static_cast<std::uint16_t>(*member.channel + 1) : 1;
        row.picked = true;
        rows.push_back(std::move(row));
    }
}

void add_inventory_rows(std::vector<DevicePickerRow>& rows, const std::vector<capture::InputDeviceInfo>& inventory,
                        const UiState& state, const registry::LabelFile& labels) {
    for (const auto& d : inventory) {
        const std::uint16_t inputs = inputs_of(d);
        const bool listed =
            std::any_of(rows.begin(), rows.end(), [&](const DevicePickerRow& r) { return r.device == d.name; });
        if (!listed) {
            // In auto mode every usable device is captured whole.
            rows.push_back(inventory_row(d, saved_device_label(labels, d.name), std::nullopt, inputs,
                                         !state.saved_members && d.usable));
        }
        if (d.max_channels > 1) {
            for (std::uint16_t k = 0; k < inputs; ++k) {
                if (has_row(rows, d.name, k)) continue;
                rows.push_back(inventory_row(d, saved_device_label(labels, d.name), k, inputs, false));
            }
        }
    }
}

}  // namespace

std::vector<DevicePickerRow> build_status_rows(const std::vector<capture::InputDeviceInfo>& inventory,
                                               const UiState& state, const registry::LabelFile& labels) {
    std::vector<DevicePickerRow> rows;
    add_running_rows(rows, inventory, state, labels);
    add_saved_member_rows(rows, inventory, state, labels);
    add_inventory_rows(rows, inventory, state, labels);
    return rows;
}

void refresh_row_labels(std::vector<DevicePickerRow>& rows, const UiState& state, const registry::LabelFile& labels) {
    for (DevicePickerRow& row : rows) {
        row.label = row.capture_index ? running_row_label(state, labels, *row.capture_index, row.device)
                                      : saved_device_label(labels, row.device);
    }
}

void follow_exclusions(std::vector<DevicePickerRow>& rows, const std::vector<ChannelState>& channels) {
    for (DevicePickerRow& row : rows) {
        if (row.capture_index) row.picked = !channel_state_at(channels, *row.capture_index).excluded;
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

TickGate tick_gate(const DevicePickerRow& row, const ArrayPicks& picks) {
    // A saved pick that is not connected can still be unticked (or ticked again).
    const bool selectable = row.usable || !row.present;
    bool conflict = false;
    if (!row.picked && selectable) {
        conflict = row.input ? contains(picks.whole, row.device) : contains(picks.by_input, row.device);
    }
    TickGate gate;
    gate.enabled = selectable && (row.picked || !conflict);
    if (conflict) {
        gate.why = row.input ? kInputConflict : kWholeConflict;
    } else if (!selectable) {
        gate.why = "Not usable: " + row.probe_error.value_or("incompatible");
    }
    return gate;
}

std::optional<std::string> picked_both_ways(const ArrayPicks& picks) {
    for (const auto& device : picks.by_input) {
        if (contains(picks.whole, device)) return device;
    }
    return std::nullopt;
}

std::vector<registry::ArrayMember> picked_members(const std::vector<DevicePickerRow>& rows) {
    std::vector<registry::ArrayMember> members;
    for (const auto& row : rows) {
        if (row.picked) members.push_back(registry::ArrayMember{row.device, row.mic_id, row.input});
    }
    return members;
}

std::vector<DevicePickerRow> missing_rows(const std::vector<DevicePickerRow>& rows) {
    std::vector<DevicePickerRow> missing;
    for (const DevicePickerRow& row : rows) {
        if (!row.present) missing.push_back(row);
    }
    return missing;
}

std::optional<DevicePickerRow> unpick_missing_row(std::vector<DevicePickerRow>& rows, std::size_t k) {
    std::size_t seen = 0;
    const DevicePickerRow* missing = nullptr;
    for (const auto& row : rows) {
        if (row.present) continue;
        if (seen++ == k) {
            missing = &row;
            break;
        }
    }
    if (missing == nullptr) return std::nullopt;
    const DevicePickerRow dropped = *missing;
    for (auto& row : rows) {
        if (row.device == dropped.device && row.input == dropped.input) {
            row.picked = false;
            break;
        }
    }
    return dropped;
}

}  // namespace cvsb::ui
