// What the WASAPI host makes of the endpoints and packets it gets, as plain
// functions so they can be tested without a device: the texts of audio errors,
// the format a stream asks for, the hand-over of a packet and the age of its
// first frame. (The range an endpoint offers, its shared-mode mix format as
// float, is own_format_configs of audio_host_shared.hpp.)
#pragma once

#include <windows.h>

#include <mmreg.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_host.hpp"

namespace cvsb::platform {

// "<what went wrong> (AUDCLNT_E_..., 0x8889....)" for an audio HRESULT; the
// system's own text and the number for any other.
std::string hresult_text(long hr);

// 32-bit float, `channels` at `rate`, with the engine's speaker mask (0: none).
WAVEFORMATEXTENSIBLE float_capture_format(std::uint16_t channels, std::uint32_t rate, unsigned long channel_mask);

// Hands one captured packet of `frames` to the data callback: its samples as they
// are, or, for a packet the engine marks silent (whose bytes are undefined), the
// same length of zeros taken from `zeros` a whole number of frames at a time.
void hand_over_packet(const float* data, std::uint32_t frames, bool silent, std::uint16_t channels, std::uint32_t rate,
                      std::span<const float> zeros, CallbackInfo info, const DataCallback& on_data);

// How long ago (100-ns units) the first frame of a packet of `frames` was
// captured, from the performance counter now and the packet's counter position
// (100-ns units, as GetBuffer gives it). Without a believable position (flagged,
// zero, in the future or over 10 s old) the packet's own length.
std::int64_t capture_age_100ns(std::int64_t counter_now, std::int64_t counter_frequency, std::uint64_t qpc_position,
                               bool timestamp_error, std::uint32_t frames, std::uint32_t rate);

}  // namespace cvsb::platform
