// "--list-devices": prints the input-device inventory at 48000 Hz with its
// markers, then the active saved array's slots (none = auto mode).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "registry/device_prefs.hpp"
#include "registry/mic_identity.hpp"
#include "util/error.hpp"

namespace cvsb::app {

Status run_list_devices_mode(const std::vector<std::string>& args);

// The text it prints; a device is marked as in the saved array when a slot of
// `members` binds to it as at start-up, with the stable ids of `identities`.
std::string render_device_listing(const std::vector<capture::InputDeviceInfo>& devices,
                                  const std::optional<std::vector<registry::ArrayMember>>& members,
                                  const registry::IdentityFile& identities);

}  // namespace cvsb::app
