// The mic array editor, the "Mic array — detected inputs" section of the status
// page: the device picker over the inventory, the running capture and the saved
// array, and the buttons that save, switch, delete and refresh mic arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/inventory.hpp"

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
};

std::vector<DevicePickerRow> build_status_rows(const std::vector<audio::InputDeviceInfo>& inventory,
                                               const UiState& state);

// The section, drawn once per frame on the status page.
void show_array_editor(HelperApp& app, Ui& ui);

}  // namespace cvsb::ui
