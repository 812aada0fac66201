/*
 * Turns an inventory into the id lists that slot matching takes. name_device_channels resolves
 * each device name, and each of its input labels, read-only against the store. match_saved_members
 * splits the saved members into parallel name, mic-id and channel lists and passes them, with
 * those ids, to match_saved_slots.
 */
#include "capture/inventory_ids.hpp"

#include <algorithm>
#include <string>

namespace cvsb::capture {

capture::DeviceMicIds name_device_channels(const registry::IdentityFile& store,
                                         const std::vector<capture::InputDeviceInfo>& inventory) {
    capture::DeviceMicIds ids;
    std::vector<std::string> names;
    for (const auto& row : inventory) names.push_back(row.name);
    ids.device_ids = resolve_mic_ids_readonly(store, names);
    for (const auto& row : inventory) {
        // Inputs are capped at MAX_CHANNELS: a 32-channel device yields labels for inputs 0 to 17,
        // and a row with max_channels 0 yields an empty list. That list is still pushed, so
        // input_ids holds one entry per inventory row, in row order.
        std::size_t k = std::min<std::size_t>(row.max_channels, capture::MAX_CHANNELS);
        std::vector<std::string> inputs;
        for (std::size_t n = 0; n < k; ++n) inputs.push_back(capture::input_uid(row.name, static_cast<std::uint16_t>(n)));
        ids.input_ids.push_back(resolve_mic_ids_readonly(store, inputs));
    }
    return ids;
}

std::vector<capture::SlotBinding> match_saved_members(const std::vector<registry::ArrayMember>& members,
                                                    const std::vector<capture::InputDeviceInfo>& inventory,
                                                    const registry::IdentityFile& store) {
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> mic_ids;
    std::vector<std::optional<std::uint16_t>> channels;
    // The three lists stay index-aligned: entry i of each comes from member i.
    for (const auto& m : members) {
        names.push_back(m.name);
        mic_ids.push_back(m.mic_id);
        channels.push_back(m.channel);
    }
    std::vector<std::string> devices;
    for (const auto& row : inventory) devices.push_back(row.name);
    return capture::match_saved_slots(names, mic_ids, channels, devices, name_device_channels(store, inventory));
}

}  // namespace cvsb::capture
