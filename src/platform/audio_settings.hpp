// Where the user changes what the audio host offers, in the system's own
// settings, for the texts that say why an input cannot be used.
#pragma once

#include <cstdint>
#include <string>

namespace cvsb::platform {

// Appended to the reason an input is not usable when it does not run at
// `sample_rate`: how to set its rate (Windows: the endpoint's Default Format in
// the Sound settings); empty where the system offers nothing to change.
std::string input_rate_fix(std::uint32_t sample_rate);

}  // namespace cvsb::platform
