#include "platform/audio_settings.hpp"

#include <fmt/format.h>

namespace cvsb::platform {

std::string input_rate_fix(std::uint32_t sample_rate, SoundServer server) {
    switch (server) {
    case SoundServer::Windows:
        // Shared mode runs an endpoint at its Default Format's rate.
        return fmt::format("change its rate in Sound settings → More sound settings (Windows 10: Sound Control "
                           "Panel) → Recording → the device → Properties → Advanced → Default Format: {} Hz",
                           sample_rate);
    case SoundServer::PulseAudio:
        // A source that names no rate of its own opens at the daemon's default
        // rate (44100 Hz unless set), as near as the device allows.
        return fmt::format("if it can run at {0} Hz, set default-sample-rate = {0} in ~/.config/pulse/daemon.conf "
                           "and restart PulseAudio (pulseaudio -k)",
                           sample_rate);
    case SoundServer::PipeWire:
        // A device follows the graph's clock rate, as near as it allows.
        return fmt::format("if it can run at {0} Hz, put context.properties = {{ default.clock.rate = {0} }} in a "
                           "file in ~/.config/pipewire/pipewire.conf.d/ and restart PipeWire (systemctl --user restart "
                           "pipewire pipewire-pulse)",
                           sample_rate);
    case SoundServer::Unknown:
        break;
    }
    return {};
}

}  // namespace cvsb::platform
