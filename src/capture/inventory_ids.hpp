// The stable mic ids of the inventory's devices and of their inputs, resolved
// read-only from the mic-identity store, in the form slot matching takes them.
#pragma once

#include <vector>

#include "capture/capture.hpp"
#include "capture/device_names.hpp"
#include "registry/mic_identity.hpp"

namespace cvsb {

// Per device its own id; per input ("<name>#ch<n>", n below the device's channel
// count capped at 18) the input's id.
audio::DeviceMicIds name_device_channels(const IdentityFile& store,
                                         const std::vector<audio::InputDeviceInfo>& inventory);

}  // namespace cvsb
