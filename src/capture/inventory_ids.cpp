#include "capture/inventory_ids.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace cvsb {

audio::DeviceMicIds name_device_channels(const IdentityFile& store,
                                         const std::vector<audio::InputDeviceInfo>& inventory) {
    audio::DeviceMicIds ids;
    std::vector<std::string> names;
    for (const auto& row : inventory) names.push_back(row.name);
    ids.device_ids = resolve_mic_ids_readonly(store, names);
    for (const auto& row : inventory) {
        std::size_t k = std::min<std::size_t>(row.max_channels, audio::MAX_CHANNELS);
        std::vector<std::string> inputs;
        for (std::size_t n = 0; n < k; ++n) inputs.push_back(fmt::format("{}#ch{}", row.name, n));
        ids.input_ids.push_back(resolve_mic_ids_readonly(store, inputs));
    }
    return ids;
}

}  // namespace cvsb
