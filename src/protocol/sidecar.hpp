// The records the pipeline publishes for portal connections: the raw-audio
// excerpt, the per-channel meter block, the timing block and the sidecar
// analysis record, and the broadcast item that carries either.
// Field names are the JSON keys the connection writes them under; an absent
// optional is left out of the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cvsb::protocol {

// Meters of the span since the previous sidecar, one entry per channel.
struct TransientSnapshot {
    std::vector<float> peak_dbfs;
    std::vector<std::uint8_t> clip;  // 0 or 1; written as JSON booleans
    std::vector<float> crest_db;
    std::vector<float> st_rms_dbfs;
    std::uint32_t clip_events = 0;
    std::uint32_t pop_events = 0;
};

// Timing block: one entry per timing cell in slot order.
struct SidecarArrival {
    std::vector<std::optional<std::uint64_t>> channel_arrival_ns;  // always null
    std::vector<std::uint64_t> sample_counter;                     // whole frames pushed
    std::vector<std::uint32_t> overflow_events;                    // blocks that did not fit
    std::string method = "substrate-only";
    std::uint32_t seq = 0;
};

// One analysis record ("sidecar_frame" on the wire). Levels are dB, floor -120.
struct SidecarSnapshot {
    std::vector<float> per_band_avg;                 // 31 third-octave levels
    std::vector<float> per_mic_bands;                // n_channels x 31, channel-major
    std::vector<float> coherence;                    // 31 x 1.0 (not computed)
    std::vector<std::uint8_t> outliers;              // always empty (not computed)
    std::vector<std::uint8_t> participant_counts;    // 31
    TransientSnapshot transient;
    std::optional<std::vector<float>> per_band_12th_avg;                // 120
    std::optional<std::vector<std::vector<float>>> per_mic_bands_12th;  // per slot, 120 each
    std::optional<std::vector<std::uint8_t>> active_mics;
    std::optional<std::vector<std::uint8_t>> active_mics_12th;
    std::optional<SidecarArrival> arrival;
    std::optional<std::uint32_t> fft_size;
    std::optional<float> bin_hz;
    std::uint64_t capture_timestamp_ns = 0;
    std::uint32_t seq = 0;
    std::uint32_t sample_rate = 0;
    std::uint8_t n_channels = 0;
};

inline constexpr std::size_t RAW_FRAME_SAMPLES = 128;

// The newest 128 samples of channel 0 at the time of an analysis, oldest first,
// uncalibrated full scale.
struct RawAudioFrame {
    std::array<float, RAW_FRAME_SAMPLES> samples{};
    std::uint64_t capture_timestamp_ns = 0;  // since the capture epoch; not sent on the wire
    std::uint32_t seq = 0;
};

// One item of the pipeline broadcast: RawAudio or Sidecar.
using PipelineMessage = std::variant<RawAudioFrame, SidecarSnapshot>;

}  // namespace cvsb::protocol
