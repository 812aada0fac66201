// Where the user changes what the audio host offers, in the sound server's own
// settings, for the texts that say why an input cannot be used.
#pragma once

#include <cstdint>
#include <string>

#include "platform/audio_host.hpp"

namespace cvsb::platform {

// How to make the inputs of `server` run at `sample_rate`, as the end of the
// reason an input at another rate is not usable (the program never resamples):
// the setting on Windows (the endpoint's Default Format), PulseAudio (the
// daemon's default sample rate) and PipeWire (the graph's clock rate); empty
// for a server it knows nothing of.
std::string input_rate_fix(std::uint32_t sample_rate, SoundServer server);

}  // namespace cvsb::platform
