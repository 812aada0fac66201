// The text that "--list-devices" prints: the inventory with its markers, then the
// active saved array's slots (none = auto mode).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "registry/device_prefs.hpp"

namespace cvsb {

std::string render_device_listing(const std::vector<audio::InputDeviceInfo>& devices,
                                  const std::optional<std::vector<ArrayMember>>& members);

}  // namespace cvsb
