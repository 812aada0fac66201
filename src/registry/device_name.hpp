// Device names across replugs: `normalize_device_name` strips the renumbering
// prefixes ("2- ") the OS puts in front of a name or after "(", and tidies white
// space. The mic-identity store matches names through it; slot matching
// (capture/device_names.hpp) adds letter case on top.
#pragma once

#include <string>
#include <string_view>

namespace cvsb::audio {

std::string normalize_device_name(std::string_view name);

}  // namespace cvsb::audio
