// Audio capture: the three ways to open a capture, one stream per microphone or
// per saved array slot (MultiDevice) or one multi-channel interface
// (SingleMultiChannelDevice), all through a platform::AudioHost. The records a
// capture shares are in records.hpp, the device inventory in inventory.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/inventory.hpp"
#include "capture/records.hpp"
#include "platform/audio_host.hpp"
#include "util/error.hpp"

namespace cvsb::capture {

// Validates the configuration and opens the capture it asks for; every stream
// is running when it returns. A failure leaves no stream running.
Result<CaptureHandle> start_capture(platform::AudioHost& host, CaptureConfig config);

// The MultiDevice capture of a saved array: one slot per binding, holes kept.
Result<CaptureHandle> start_slotted_capture(platform::AudioHost& host, CaptureConfig config,
                                            std::vector<SlotBinding> slots);

// The deadline of `n` streams opened side by side from `now` on: the audio
// server's timeout plus a share for each stream, since a busy server answers
// them one by one; a server that has answered none of them by its timeout
// (`silent`) is not waited for longer.
inline constexpr std::chrono::milliseconds kOpenShare{500};
struct SideBySideDeadline {
    platform::MonoTime silent;
    platform::MonoTime all;
};
SideBySideDeadline side_by_side_deadline(platform::MonoTime now, std::size_t n);
// What a stream of `channels` at `rate` is built with under that deadline (none:
// the host's own).
platform::StreamSettings stream_settings(std::uint16_t channels, std::uint32_t rate,
                                         std::optional<SideBySideDeadline> deadline);

// One device as the source of one slot (loudest input picked on multi-channel
// devices), in two steps so that several mics open side by side: begin_mic opens
// and starts the stream without logging (waiting for the audio server until
// `deadline` at most), finish_mic gives it its slot index and logs the opening,
// in slot order. `tentative_index` is the index the stream's error callback
// reports until finish_mic sets the real one.
struct MicOpening {
    std::string name;
    std::uint16_t native_channels = 0;                 // 0: no configuration was found
    Result<CaptureSlot> slot = Error("not opened");    // the slot under its tentative index, or why it failed
    std::shared_ptr<std::atomic<std::uint8_t>> index;  // the slot index the error callback reports
};
MicOpening begin_mic(std::unique_ptr<platform::AudioDevice> device, std::uint8_t tentative_index,
                     const CaptureConfig& config, platform::MonoTime capture_epoch,
                     std::optional<SideBySideDeadline> deadline);
Result<CaptureSlot> finish_mic(MicOpening opening, std::uint8_t slot_index);

// As the capture ends: one DEBUG record for each stream whose host saw frames
// lost between blocks (its buffer overran), with how often.
void log_stream_discontinuities(const CaptureHandle& capture);

}  // namespace cvsb::capture
