#include "platform/audio_settings.hpp"

namespace cvsb::platform {

// A PulseAudio source's rate is the server's or the device's own choice: the
// desktop has no per-source setting to point to.
std::string input_rate_fix(std::uint32_t) { return {}; }

}  // namespace cvsb::platform
