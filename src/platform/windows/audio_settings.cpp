#include "platform/audio_settings.hpp"

#include <fmt/format.h>

namespace cvsb::platform {

// Shared mode runs an endpoint at its Default Format's rate; the program never
// resamples, so that is where the user changes it.
std::string input_rate_fix(std::uint32_t sample_rate) {
    return fmt::format(" — change its rate in Sound settings → More sound settings (Windows 10: Sound Control "
                       "Panel) → Recording → the device → Properties → Advanced → Default Format: {} Hz",
                       sample_rate);
}

}  // namespace cvsb::platform
