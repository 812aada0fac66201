// The stable mic ids of the inventory's devices and of their inputs, resolved
// read-only from the mic-identity store, in the form slot matching takes them;
// and the matching of a saved array's members to the inventory with them.
#pragma once

#include <vector>

#include "capture/capture.hpp"
#include "capture/device_names.hpp"
#include "registry/device_prefs.hpp"
#include "registry/mic_identity.hpp"

namespace cvsb::capture {

// Per device its own id; per input ("<name>#ch<n>", n below the device's channel
// count capped at 18) the input's id.
capture::DeviceMicIds name_device_channels(const registry::IdentityFile& store,
                                         const std::vector<capture::InputDeviceInfo>& inventory);

// match_saved_slots for the members of a saved array (every slot, no cut at 18),
// with the ids of the inventory's devices from `store`.
std::vector<capture::SlotBinding> match_saved_members(const std::vector<registry::ArrayMember>& members,
                                                    const std::vector<capture::InputDeviceInfo>& inventory,
                                                    const registry::IdentityFile& store);

}  // namespace cvsb::capture
