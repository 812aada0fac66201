// What both workers share around one analysis: the analysis itself (calibration
// copy, active mask, spectra of the ready channels with NaN for the others, the
// spatial power average and the third-octave levels, kept as the latest
// results), the raw excerpt that follows it, the sidecar's common fields, the
// 100 ms sidecar tick with the rule that skips a tick when no sample arrived
// since the previous record, and the length of an idle pause.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analysis/average.hpp"
#include "analysis/health.hpp"
#include "analysis/history.hpp"
#include "analysis/iec61260.hpp"
#include "analysis/pipeline.hpp"

namespace cvsb::analysis {

// The timing block of a sidecar; none for an empty cell list.
std::optional<SidecarArrival> build_sidecar_arrival(std::uint32_t seq,
                                                    const std::vector<std::shared_ptr<capture::TimingCell>>& cells);

// Every buffer is made when the worker starts; an analysis allocates nothing.
struct AnalysisPass {
    explicit AnalysisPass(std::size_t n);

    // Copies cal_tables and reads the active mask: once per analysis, first.
    void prepare(const PipelineConfig& config);
    // The calibrated spectrum and its magnitudes for channel i.
    void spectrum_of(std::size_t i, const float* newest);
    // Spectra of the ready channels (their histories hold at least FFT_SIZE
    // samples), NaN for the others, then the average and the band levels.
    void run(const std::vector<std::uint8_t>& ready, const std::vector<History>& history);
    // The sidecar fields that come from the latest analysis and the meters.
    SidecarSnapshot base_sidecar(ChannelMeters& meters) const;

    std::span<const float> gains_for(std::size_t i) const;

    std::size_t n;
    std::vector<float> window;
    SpectrumPlan plan;
    std::vector<Spectrum> spectra;
    std::vector<std::vector<float>> mags;  // |X| of each analysed channel
    std::vector<std::optional<registry::GainTable>> cal_copy;
    std::vector<std::uint8_t> mask;
    PowerAverage average;
    std::vector<const float*> batch;  // the ready channels' magnitudes
    std::vector<ThirdOctaveLevels> batch_levels;

    // Latest results.
    ThirdOctaveLevels avg{};
    std::vector<float> per_mic;  // n x 31
    ThirdOctaveCounts counts{};
    std::vector<std::uint8_t> active;
};

// Sends the newest RAW_FRAME_SAMPLES samples of channel 0 (`newest` points at the
// first of them) as the raw excerpt that follows every analysis.
void send_raw_frame(const float* newest, const PipelineConfig& config, platform::MonoTime now,
                    platform::MonoTime epoch, std::uint32_t& frame_seq, PipelineSender& tx);

// The sidecar deadline on its own clock: every SIDECAR_INTERVAL from the worker's
// start, a deadline passed while none could be taken waiting for the next
// analysis; and the records' sequence.
class SidecarTick {
public:
    explicit SidecarTick(platform::MonoTime start) : next_(start + SIDECAR_INTERVAL) {}

    bool due(platform::MonoTime now) const { return now >= next_; }
    platform::MonoTime next() const { return next_; }
    std::uint32_t seq() const { return seq_; }

    // When due: re-arms the deadline and says whether to build a record. A tick
    // with no new sample since the previous record is skipped (logged at DEBUG),
    // except a forced one; the very first is never skipped.
    bool take(platform::MonoTime now, std::uint64_t samples_total, bool forced, const PipelineLog& log);
    // Fills the fields every sidecar carries, sends it and counts it.
    void send(SidecarSnapshot sidecar, const PipelineConfig& config, platform::MonoTime now,
              platform::MonoTime epoch, PipelineSender& tx);

private:
    platform::MonoTime next_;
    std::uint32_t seq_ = 0;
    bool sent_ = false;
    std::uint64_t samples_total_at_send_ = 0;
    std::uint64_t taken_at_total_ = 0;  // samples_total when the tick was taken
};

// How long an idle pass pauses: until `next_event`, within 1 ms and IDLE_WAIT_MAX.
std::chrono::nanoseconds idle_wait(platform::MonoTime now, platform::MonoTime next_event);

// The time since the capture epoch (0 before it), the clock of the health detectors.
EpochTime since_epoch(platform::MonoTime now, platform::MonoTime epoch);
// The configured slot statuses (none when the configuration has no list).
const std::vector<std::shared_ptr<capture::SlotStatus>>& statuses_of(const PipelineConfig& config);

// Whether the MicSelection holds a channel map (the per-mic extras of a sidecar).
bool map_stored(const PipelineConfig& config);

}  // namespace cvsb::analysis
