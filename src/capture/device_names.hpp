// Slot matching: `match_saved_slots` binds saved array slots to the connected
// devices by stable mic id, then exact name, then normalised name with letter
// case ignored (the rule of the same device is registry/device_name.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/device_name.hpp"

namespace cvsb::capture {

enum class SlotBindRule : std::uint8_t { MicId = 0, ExactName = 1, NormalizedName = 2, Missing = 3 };

// "mic_id", "exact-name", "normalized-name"; empty for Missing.
std::string_view slot_bind_rule_text(SlotBindRule rule);

struct SlotBinding {
    std::string name;                        // saved device name
    std::optional<std::string> mic_id;       // saved stable mic id
    std::optional<std::string> device;       // bound connected device; absent when Missing
    std::optional<std::uint16_t> channel;    // saved input index; absent = whole device
    SlotBindRule rule = SlotBindRule::Missing;

    bool operator==(const SlotBinding&) const = default;
};

// Known stable ids of the connected devices, indexed like the device list.
struct DeviceMicIds {
    std::vector<std::optional<std::string>> device_ids;               // per device
    std::vector<std::vector<std::optional<std::string>>> input_ids;   // per device, per input
};

std::vector<SlotBinding> match_saved_slots(const std::vector<std::string>& names,
                                           const std::vector<std::optional<std::string>>& mic_ids,
                                           const std::vector<std::optional<std::uint16_t>>& channels,
                                           const std::vector<std::string>& devices,
                                           const DeviceMicIds& known_ids);

}  // namespace cvsb::capture
