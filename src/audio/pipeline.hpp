// The analysis pipeline's public face: the items it publishes on the broadcast
// channel (raw-audio excerpts and sidecar analysis records) and the channel
// handles that portal connections subscribe through.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "protocol/sidecar.hpp"
#include "util/broadcast.hpp"

namespace cvsb::audio {

inline constexpr std::size_t BROADCAST_CAPACITY = 128;
inline constexpr std::size_t RAW_FRAME_SAMPLES = 128;

using protocol::SidecarArrival;
using protocol::SidecarSnapshot;
using protocol::TransientSnapshot;

// The newest 128 samples of channel 0 at the time of an analysis, oldest first,
// uncalibrated full scale.
struct RawAudioFrame {
    std::array<float, RAW_FRAME_SAMPLES> samples{};
    std::uint64_t capture_timestamp_ns = 0;  // since the capture epoch; not sent on the wire
    std::uint32_t seq = 0;
};

// One item of the pipeline broadcast: RawAudio or Sidecar.
using PipelineMessage = std::variant<RawAudioFrame, SidecarSnapshot>;

using PipelineSender = util::BroadcastSender<PipelineMessage>;
using PipelineReceiver = util::BroadcastReceiver<PipelineMessage>;

}  // namespace cvsb::audio
