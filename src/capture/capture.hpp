// Audio capture: the three ways to open a capture, one stream per microphone or
// per saved array slot (MultiDevice) or one multi-channel interface
// (SingleMultiChannelDevice), all through a platform::AudioHost. The records a
// capture shares are in records.hpp, the device inventory in inventory.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/inventory.hpp"
#include "capture/records.hpp"
#include "platform/audio_host.hpp"
#include "util/error.hpp"

namespace cvsb::audio {

// Validates the configuration and opens the capture it asks for; every stream
// is running when it returns. A failure leaves no stream running.
Result<CaptureHandle> start_capture(platform::AudioHost& host, CaptureConfig config);

// The MultiDevice capture of a saved array: one slot per binding, holes kept.
Result<CaptureHandle> start_slotted_capture(platform::AudioHost& host, CaptureConfig config,
                                            std::vector<SlotBinding> slots);

// One device as the source of one slot (loudest input picked on multi-channel devices).
Result<CaptureSlot> open_mic(std::unique_ptr<platform::AudioDevice> device, std::uint8_t slot_index,
                             const CaptureConfig& config, platform::MonoTime capture_epoch);

// As the capture ends: one DEBUG record for each stream whose host saw frames
// lost between blocks (its buffer overran), with how often.
void log_stream_discontinuities(const CaptureHandle& capture);

}  // namespace cvsb::audio
