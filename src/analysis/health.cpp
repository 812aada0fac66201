/*
 * Keeps running level statistics and two health detectors for a worker's channels, each held as
 * parallel vectors indexed by channel. Blocks pass through accumulate_channel_meters, which
 * updates peaks, power sums, clip runs and short-term windows; take_meter_snapshot turns the span
 * since the last snapshot into dB figures and starts a new span. note_delivery and note_quiet only
 * record times. update_stall_detector and update_silence_detector compare those times with the
 * thresholds and return only the channels whose state changed. publish_health copies both states
 * into the shared status cells, and ChannelDetectors drives these steps for one worker.
 */
#include "analysis/health.hpp"

#include <cmath>

#include "log/logging.hpp"

namespace cvsb::analysis {

ChannelMeters new_channel_meters(std::size_t n) {
    ChannelMeters m;
    m.peak.assign(n, 0.0f);
    m.sum_sq.assign(n, 0.0);
    m.count.assign(n, 0);
    // -120 dB is the floor, so the first completed short-term window always replaces it unless
    // that window is itself at the floor.
    m.st_max_db.assign(n, -120.0f);
    m.clipped.assign(n, 0);
    m.clip_run.assign(n, 0);
    m.st_sum.assign(n, 0.0);
    m.st_count.assign(n, 0);
    return m;
}

float accumulate_channel_meters(ChannelMeters& m, std::size_t ch, std::span<const float> block) {
    // measure relies on this 0 for an empty block and skips the quiet note, since 0 would
    // otherwise read as silence.
    if (ch >= m.peak.size() || block.empty()) return 0.0f;
    // The channel's state is copied into locals for the sample loop and written back once after
    // it.
    float peak = m.peak[ch];
    double sum_sq = m.sum_sq[ch];
    float st_max = m.st_max_db[ch];
    std::uint32_t run = m.clip_run[ch];
    double st_sum = m.st_sum[ch];
    std::uint64_t st_count = m.st_count[ch];
    float block_max = 0.0f;
    for (float x : block) {
        const float u = std::fabs(x);
        if (u > peak) peak = u;
        if (u > block_max) block_max = u;
        const double sq = static_cast<double>(x) * static_cast<double>(x);
        sum_sq += sq;
        // A clip event is counted once, when a run of samples at or above CLIP_LEVEL reaches its
        // third sample; longer runs pass 3 and never count again. The run carries across blocks,
        // so two clipped samples ending one block and one starting the next make an event.
        if (u >= CLIP_LEVEL) {
            if (++run == 3) {
                m.clipped[ch] = 1;
                ++m.clip_events;
            }
        } else if (u >= POP_LEVEL) {
            if (run == 1 || run == 2) ++m.pop_events;
            run = 0;
        } else {
            run = 0;
        }
        st_sum += sq;
        // Every SHORT_TERM_BLOCK samples form one window, which may straddle blocks; its RMS in dB
        // is kept if it is the largest. A window of constant 0.5 gives 20·log10(0.5) ≈ -6.02 dB.
        if (++st_count == SHORT_TERM_BLOCK) {
            const float r = static_cast<float>(std::sqrt(st_sum / static_cast<double>(st_count)));
            // A window of zeros gives -120 rather than the -inf of log10(0).
            const float level = r > 0.0f ? 20.0f * std::log10(r) : -120.0f;
            if (level > st_max) st_max = level;
            st_sum = 0.0;
            st_count = 0;
        }
    }
    m.peak[ch] = peak;
    m.sum_sq[ch] = sum_sq;
    m.count[ch] += block.size();
    m.st_max_db[ch] = st_max;
    m.clip_run[ch] = run;
    m.st_sum[ch] = st_sum;
    m.st_count[ch] = st_count;
    return block_max;
}

protocol::TransientSnapshot take_meter_snapshot(ChannelMeters& m, std::size_t n) {
    protocol::TransientSnapshot s;
    // n is clamped to the channel count; channels at or above n are neither reported nor reset.
    n = std::min(n, m.peak.size());
    s.peak_dbfs.resize(n);
    s.clip.resize(n);
    s.crest_db.resize(n);
    s.st_rms_dbfs.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float rms =
            m.count[i] > 0 ? static_cast<float>(std::sqrt(m.sum_sq[i] / static_cast<double>(m.count[i]))) : 0.0f;
        const float peak = m.peak[i];
        if (peak > 0.0f) {
            // A peak above 1.0 still reports 0 dBFS. Crest is peak over RMS: a full-scale sine has
            // peak 1 and RMS about 0.707, so about 3.01 dB.
            s.peak_dbfs[i] = std::min(20.0f * std::log10(peak), 0.0f);
            s.crest_db[i] = rms > 0.0f ? 20.0f * std::log10(peak / rms) : 0.0f;
        } else {
            s.peak_dbfs[i] = -120.0f;
            s.crest_db[i] = 0.0f;
        }
        s.st_rms_dbfs[i] = m.st_max_db[i];
        s.clip[i] = m.clipped[i];
        // Only the span figures are reset; clip_run, st_sum and st_count survive, so clip runs and
        // short-term windows continue across snapshots.
        m.peak[i] = 0.0f;
        m.sum_sq[i] = 0.0;
        m.count[i] = 0;
        m.st_max_db[i] = -120.0f;
        m.clipped[i] = 0;
    }
    s.clip_events = m.clip_events;
    s.pop_events = m.pop_events;
    // The event counts are totals over all channels and reset with every snapshot.
    m.clip_events = 0;
    m.pop_events = 0;
    return s;
}

StallDetector new_stall_detector(std::size_t n, EpochTime started) {
    StallDetector d;
    // Every channel starts as last seen at `started`, so one that never delivers stalls
    // STALL_THRESHOLD after it.
    d.last_seen.assign(n, started);
    d.ever_delivered.assign(n, 0);
    d.hole.assign(n, 0);
    d.stalled.assign(n, 0);
    // Each pass adds at most one transition per channel, so this reserve covers a full list.
    d.transitions.reserve(n);
    return d;
}

SilenceDetector new_silence_detector(std::size_t n) {
    SilenceDetector d;
    d.quiet_since.assign(n, std::nullopt);
    d.silent.assign(n, 0);
    d.transitions.reserve(n);
    return d;
}

void note_delivery(StallDetector& d, std::size_t ch, EpochTime now) {
    if (ch >= d.last_seen.size()) return;
    d.last_seen[ch] = now;
    d.ever_delivered[ch] = 1;
}

void note_quiet(SilenceDetector& d, std::size_t ch, float block_peak, EpochTime now) {
    if (ch >= d.quiet_since.size()) return;
    // A quiet run is dated from its first quiet block; any louder block ends it.
    if (block_peak <= SILENCE_LEVEL) {
        if (!d.quiet_since[ch]) d.quiet_since[ch] = now;
    } else {
        d.quiet_since[ch].reset();
    }
}

const std::vector<HealthTransition>& update_stall_detector(StallDetector& d, EpochTime now) {
    d.transitions.clear();
    for (std::size_t j = 0; j < d.stalled.size(); ++j) {
        bool stalled;
        // A hole that has never delivered is stalled whatever the time; once it delivers, the
        // timing rule applies.
        if (d.hole[j] && !d.ever_delivered[j]) {
            stalled = true;
        } else {
            // A `now` before last_seen counts as no time passed. Example: last seen at 1.0 s, now
            // 1.6 s, 0.6 s ≥ 0.5 s, so stalled.
            const EpochTime since = now > d.last_seen[j] ? now - d.last_seen[j] : EpochTime::zero();
            stalled = since >= STALL_THRESHOLD;
        }
        // Only changes are listed; a channel staying stalled adds nothing.
        if (stalled != static_cast<bool>(d.stalled[j])) {
            d.stalled[j] = stalled;
            d.transitions.push_back({j, stalled});
        }
    }
    return d.transitions;
}

const std::vector<HealthTransition>& update_silence_detector(SilenceDetector& d, EpochTime now) {
    d.transitions.clear();
    for (std::size_t j = 0; j < d.silent.size(); ++j) {
        bool silent = false;
        if (d.quiet_since[j]) {
            const EpochTime q = *d.quiet_since[j];
            const EpochTime since = now > q ? now - q : EpochTime::zero();
            // Example: quiet since 2.0 s, now 6.9 s, 4.9 s < 5 s, so not yet silent.
            silent = since >= SILENCE_THRESHOLD;
        }
        if (silent != static_cast<bool>(d.silent[j])) {
            d.silent[j] = silent;
            d.transitions.push_back({j, silent});
        }
    }
    return d.transitions;
}

void publish_health(const std::vector<std::shared_ptr<capture::SlotStatus>>& statuses, const StallDetector& stall,
                    const SilenceDetector& silence, std::size_t n) {
    // Taking the smallest length keeps every index below the size of each vector read.
    const std::size_t m = std::min({n, statuses.size(), stall.stalled.size(), silence.silent.size()});
    for (std::size_t i = 0; i < m; ++i) {
        if (!statuses[i]) continue;
        std::uint8_t state;
        // Stalled wins over everything; a channel that delivered is live; a hole that never did is
        // absent; any other channel is still starting.
        if (stall.stalled[i]) {
            state = capture::kSlotAbsent;
        } else if (stall.ever_delivered[i]) {
            state = capture::kSlotLive;
        } else if (stall.hole[i]) {
            state = capture::kSlotAbsent;
        } else {
            state = capture::kSlotStarting;
        }
        // Relaxed stores: state and silent are written separately, with no ordering between them.
        statuses[i]->state.store(state, std::memory_order_relaxed);
        statuses[i]->silent.store(silence.silent[i] != 0, std::memory_order_relaxed);
    }
}

PipelineLog default_pipeline_log() {
    return [](logging::Level level, std::string_view message, std::initializer_list<logging::Field> fields) {
        logging::emit(level, kPipelineLogTarget, message, fields);
    };
}

void log_silence_transitions(const PipelineLog& log, const std::vector<HealthTransition>& transitions) {
    for (const auto& t : transitions) {
        // Going silent logs a warning; signal returning logs at info.
        if (t.state) {
            log(logging::Level::Warn, kSilentMessage, {logging::num("channel", t.channel)});
        } else {
            log(logging::Level::Info, kSignalAgainMessage, {logging::num("channel", t.channel)});
        }
    }
}

ChannelDetectors::ChannelDetectors(std::size_t n, EpochTime started)
    : n_(n),
      meters_(new_channel_meters(n)),
      stall_(new_stall_detector(n, started)),
      silence_(new_silence_detector(n)) {}

float ChannelDetectors::measure(std::size_t channel, std::span<const float> block, EpochTime now) {
    const float peak = accumulate_channel_meters(meters_, channel, block);
    // An empty block makes no quiet note and leaves the silence watch as it was.
    if (!block.empty()) note_quiet(silence_, channel, peak, now);
    return peak;
}

void ChannelDetectors::mark_hole(std::size_t channel) {
    if (channel >= n_) return;
    stall_.hole[channel] = 1;
    // Setting stalled here means update_stall sees no change for the hole and reports no
    // transition for it.
    stall_.stalled[channel] = 1;
}

void ChannelDetectors::reset(std::size_t channel) {
    // Clearing quiet_since makes update_silence_detector compute not silent, so a silent channel
    // reports a transition at the next end_pass.
    if (channel < n_) silence_.quiet_since[channel].reset();
}

void ChannelDetectors::end_pass(EpochTime now, const PipelineLog& log,
                                const std::vector<std::shared_ptr<capture::SlotStatus>>& statuses) {
    // Silence is updated before publishing, so the published silent flags include this pass.
    log_silence_transitions(log, update_silence_detector(silence_, now));
    publish_health(statuses, stall_, silence_, n_);
}

}  // namespace cvsb::analysis
