// Per-channel level meters (peak, RMS, crest, 10 ms short-term maximum, clip and
// pop counts) reported and reset at each sidecar, and the two channel-health
// detectors: stalled (no samples for 0.5 s since the last ones or, for a channel
// that has delivered none yet, since the worker started; or a hole that never
// delivered) and
// silent (nothing above 1e-6 for 5 s). Times are durations since the capture
// epoch. ChannelDetectors holds all three for a worker's channels. Everything
// here belongs to one worker thread and takes no lock, except publishing health
// into the shared SlotStatus cells (atomics).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "capture/capture.hpp"
#include "log/logging.hpp"
#include "protocol/sidecar.hpp"

namespace cvsb::analysis {

using EpochTime = std::chrono::nanoseconds;  // since the capture epoch

inline constexpr float CLIP_LEVEL = 0.997f;
inline constexpr float POP_LEVEL = 0.9f;
inline constexpr std::size_t SHORT_TERM_BLOCK = 480;
inline constexpr EpochTime STALL_THRESHOLD = std::chrono::milliseconds(500);
inline constexpr EpochTime SILENCE_THRESHOLD = std::chrono::seconds(5);
inline constexpr float SILENCE_LEVEL = 1e-6f;
// A source never holds its samples so long that it seems stalled between blocks.
static_assert(STALL_THRESHOLD >= 2 * capture::kLongestDeliveryBlock);

struct ChannelMeters {
    std::vector<float> peak;
    std::vector<double> sum_sq;
    std::vector<std::uint64_t> count;
    std::vector<float> st_max_db;
    std::vector<std::uint8_t> clipped;
    std::vector<std::uint32_t> clip_run;  // carries over blocks and snapshots
    std::vector<double> st_sum;           // carries over snapshots
    std::vector<std::uint64_t> st_count;  // carries over snapshots
    std::uint32_t clip_events = 0;
    std::uint32_t pop_events = 0;
};

ChannelMeters new_channel_meters(std::size_t n);
// Feeds one block of a channel; returns its largest absolute sample (0 when the
// block is empty or the channel is out of range, which changes nothing).
float accumulate_channel_meters(ChannelMeters& meters, std::size_t channel, std::span<const float> block);
// The span since the previous snapshot; starts a new span.
protocol::TransientSnapshot take_meter_snapshot(ChannelMeters& meters, std::size_t n);

struct HealthTransition {
    std::size_t channel = 0;
    bool state = false;  // stalled / silent
};

struct StallDetector {
    std::vector<EpochTime> last_seen;
    std::vector<std::uint8_t> ever_delivered;
    std::vector<std::uint8_t> hole;
    std::vector<std::uint8_t> stalled;
    std::vector<HealthTransition> transitions;
};

struct SilenceDetector {
    std::vector<std::optional<EpochTime>> quiet_since;
    std::vector<std::uint8_t> silent;
    std::vector<HealthTransition> transitions;
};

// `started`: when the worker began looking. The capture epoch comes before the
// opens, which can take longer than the threshold for many mics: counted from
// there, every channel would stall at the first pass.
StallDetector new_stall_detector(std::size_t n, EpochTime started = EpochTime::zero());
SilenceDetector new_silence_detector(std::size_t n);

// A pass that read samples for the channel.
void note_delivery(StallDetector& d, std::size_t channel, EpochTime now);
// After a non-empty block: quiet when its peak is at most 1e-6.
void note_quiet(SilenceDetector& d, std::size_t channel, float block_peak, EpochTime now);

// The (channel, stalled) / (channel, silent) changes of this pass. The returned
// list is reused by the next call.
const std::vector<HealthTransition>& update_stall_detector(StallDetector& d, EpochTime now);
const std::vector<HealthTransition>& update_silence_detector(SilenceDetector& d, EpochTime now);

// Writes state (2 stalled, 1 delivered, 2 hole, else 0) and silent into the
// status of every channel below n and below the list's length.
void publish_health(const std::vector<std::shared_ptr<capture::SlotStatus>>& statuses, const StallDetector& stall,
                    const SilenceDetector& silence, std::size_t n);

// Where a worker's log events go: the logger under the pipeline's target, or a
// recorder in tests.
using PipelineLog =
    std::function<void(logging::Level, std::string_view message, std::initializer_list<logging::Field>)>;
PipelineLog default_pipeline_log();

// Logs the silence transitions (both workers use the same words).
void log_silence_transitions(const PipelineLog& log, const std::vector<HealthTransition>& transitions);

// The meters and both health detectors of a worker's n channels, fed, updated
// and published the same way by both workers. A pass goes: delivered() for the
// channels it read samples for, measure() for each block it read (as read, not
// once a hop is whole: a quiet note dates from the pass that read the samples),
// update_stall() (a channel that stalls is reset by the worker), then end_pass().
class ChannelDetectors {
public:
    ChannelDetectors(std::size_t n, EpochTime started);

    // The pass read samples for the channel.
    void delivered(std::size_t channel, EpochTime now) { note_delivery(stall_, channel, now); }
    // Feeds a block of the channel to its meters and, when not empty, makes the
    // quiet note; returns the block's largest absolute sample.
    float measure(std::size_t channel, std::span<const float> block, EpochTime now);
    // A slot that is a hole from the start begins stalled, so no stall warning
    // is logged for it.
    void mark_hole(std::size_t channel);
    // The channel's samples so far no longer count: its silence watch starts
    // again (a silent channel turns not silent at the next end_pass). The meters
    // keep their span until the next snapshot.
    void reset(std::size_t channel);

    // The stall transitions of this pass; the list is reused by the next call.
    const std::vector<HealthTransition>& update_stall(EpochTime now) { return update_stall_detector(stall_, now); }
    // The silence transitions of this pass, logged, then both detectors' states
    // published into the statuses (publish_health).
    void end_pass(EpochTime now, const PipelineLog& log, const std::vector<std::shared_ptr<capture::SlotStatus>>& statuses);

    bool stalled(std::size_t channel) const { return stall_.stalled[channel] != 0; }
    // False for a channel beyond the set.
    bool ever_delivered(std::size_t channel) const {
        return channel < stall_.ever_delivered.size() && stall_.ever_delivered[channel] != 0;
    }
    ChannelMeters& meters() { return meters_; }

private:
    std::size_t n_;
    ChannelMeters meters_;
    StallDetector stall_;
    SilenceDetector silence_;
};

inline constexpr std::string_view kSilentMessage =
    "channel is delivering only digital silence — silent — check +48V phantom / cable / input gain";
inline constexpr std::string_view kSignalAgainMessage = "channel is carrying signal again";
inline constexpr std::string_view kPipelineLogTarget = "corvella_sonobridge::audio::pipeline";

}  // namespace cvsb::analysis
