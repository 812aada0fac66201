/*
 * Carries out one analysis and the records that follow it. AnalysisPass holds buffers sized once
 * for n channels: prepare takes this analysis's calibration and mask, run fills spectra, the power
 * average and band levels, and base_sidecar copies those latest results. send_raw_frame and
 * SidecarTick::send stamp their records from the capture timing cells (relaxed atomic reads of
 * arrival_ns, -1 meaning none yet), falling back to the time since the epoch. SidecarTick keeps
 * its own deadline and sequence; take must come before send, because send stores the sample total
 * that take saw as the next dedupe reference.
 */
#include "analysis/analysis_pass.hpp"

#include <algorithm>

namespace cvsb::analysis {

namespace {

using platform::MonoTime;

std::uint64_t elapsed_ns(MonoTime now, MonoTime epoch) {
    // A negative duration would wrap when cast to unsigned, so any time at or before the epoch
    // reads as 0.
    if (now <= epoch) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - epoch).count());
}

const std::vector<std::shared_ptr<capture::TimingCell>>& cells_of(const PipelineConfig& c) {
    // A function-local empty list lets callers loop without a null check when the configuration
    // has no cells; the reference stays valid for the whole program.
    static const std::vector<std::shared_ptr<capture::TimingCell>> none;
    return c.timing_cells ? *c.timing_cells : none;
}

// The first cell's arrival time when it has seen a block, else the time since the epoch.
std::uint64_t raw_frame_timestamp(const PipelineConfig& c, MonoTime now, MonoTime epoch) {
    const auto& cells = cells_of(c);
    if (!cells.empty() && cells[0]) {
        const std::int64_t a = cells[0]->arrival_ns.load(std::memory_order_relaxed);
        // -1 marks a cell that has not seen a block yet.
        if (a != -1) return static_cast<std::uint64_t>(a);
    }
    return elapsed_ns(now, epoch);
}

// The newest arrival among the cells that have one, else the time since the epoch.
std::uint64_t sidecar_timestamp(const PipelineConfig& c, MonoTime now, MonoTime epoch) {
    std::optional<std::int64_t> newest;
    for (const auto& cell : cells_of(c)) {
        if (!cell) continue;
        const std::int64_t a = cell->arrival_ns.load(std::memory_order_relaxed);
        // Example: arrivals -1, 500, 300 give 500; if every cell reads -1, newest stays empty and
        // the epoch fallback is used.
        if (a != -1 && (!newest || a > *newest)) newest = a;
    }
    return newest ? static_cast<std::uint64_t>(*newest) : elapsed_ns(now, epoch);
}

constexpr std::string_view kF7Message =
    "sidecar send tick fired with no new samples since last send; skipping (F7 dedupe)";

}  // namespace

std::optional<SidecarArrival> build_sidecar_arrival(std::uint32_t seq,
                                                    const std::vector<std::shared_ptr<capture::TimingCell>>& cells) {
    if (cells.empty()) return std::nullopt;
    SidecarArrival a;
    // One unset arrival per cell; only the counters are filled below.
    a.channel_arrival_ns.assign(cells.size(), std::nullopt);
    a.sample_counter.reserve(cells.size());
    a.overflow_events.reserve(cells.size());
    for (const auto& cell : cells) {
        if (!cell) {
            // A null cell still takes a zero slot, so each vector stays index-aligned with
            // `cells`.
            a.sample_counter.push_back(0);
            a.overflow_events.push_back(0);
            continue;
        }
        // delivered counts samples over all of the cell's channels, so dividing gives frames: 4800
        // delivered on 2 channels is 2400; max(…, 1) keeps a 0-channel cell from dividing by zero.
        const std::uint64_t channels = std::max<std::uint64_t>(cell->channels, 1);
        a.sample_counter.push_back(cell->delivered.load(std::memory_order_relaxed) / channels);
        a.overflow_events.push_back(cell->drop_callbacks.load(std::memory_order_relaxed));
    }
    a.method = "substrate-only";
    a.seq = seq;
    return a;
}

// ---- AnalysisPass ----

AnalysisPass::AnalysisPass(std::size_t n_)
    : n(n_), window(build_analysis_window()), spectra(n_), mags(n_), per_mic(n_ * N_THIRD_OCTAVE_BANDS, LEVEL_FLOOR_DB) {
    // Until the first run, the results read as floor levels and zero counts, with every channel
    // listed as active.
    avg.fill(LEVEL_FLOOR_DB);
    counts.fill(0);
    for (std::size_t i = 0; i < n; ++i) {
        spectra[i].reserve(util::N_BINS);
        mags[i].reserve(util::N_BINS);
        active.push_back(static_cast<std::uint8_t>(i));
    }
    // Reserved to n so the push_backs in run do not allocate.
    batch.reserve(n);
    batch_levels.resize(n);
    cal_copy.reserve(n);
    mask.reserve(n);
    average.magnitudes.reserve(util::N_BINS);
    average.counts.reserve(util::N_BINS);
    average.contributors.reserve(n);
}

std::span<const float> AnalysisPass::gains_for(std::size_t i) const {
    // A channel past the copy or without a table gets an empty span, which
    // compute_channel_spectrum treats as uncalibrated.
    if (i < cal_copy.size() && cal_copy[i]) return cal_copy[i]->gains;
    return {};
}

void AnalysisPass::prepare(const PipelineConfig& config) {
    if (!config.cal_tables) {
        cal_copy.assign(n, std::nullopt);
    } else {
        config.cal_tables->copy_into(cal_copy);
    }
    if (config.mic_selection) {
        config.mic_selection->compute_active_mask(mask);
    } else {
        // An empty mask makes power_average use every channel.
        mask.clear();
    }
}

void AnalysisPass::spectrum_of(std::size_t i, const float* newest) {
    compute_channel_spectrum(newest, window, plan, gains_for(i), spectra[i]);
    spectrum_magnitudes(spectra[i], mags[i]);
}

void AnalysisPass::run(const std::vector<std::uint8_t>& ready, const std::vector<History>& history) {
    for (std::size_t i = 0; i < n; ++i) {
        if (ready[i]) {
            spectrum_of(i, history[i].newest(util::FFT_SIZE));
        } else {
            // power_average skips NaN values, so an unready channel adds neither power nor count,
            // and it is not listed as a contributor.
            fill_nan_spectrum(spectra[i]);
        }
    }
    power_average(spectra, mask, average);
    active = average.contributors;
    avg = third_octave_levels(average.magnitudes);
    counts = band_min_counts(average.counts);
    batch.clear();
    // Only ready channels enter the batch, in index order, since mags of the others still hold an
    // older analysis.
    for (std::size_t i = 0; i < n; ++i) {
        if (ready[i]) batch.push_back(mags[i].data());
    }
    third_octave_levels(batch, std::span<ThirdOctaveLevels>(batch_levels.data(), batch.size()));
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto row = per_mic.begin() + static_cast<std::ptrdiff_t>(i * N_THIRD_OCTAVE_BANDS);
        // batch_levels[j] belongs to the j-th ready channel, so j advances only on ready ones:
        // ready {1,0,1} puts levels 0 into row 0 and levels 1 into row 2, and row 1 gets the
        // floor.
        if (ready[i]) {
            std::copy(batch_levels[j].begin(), batch_levels[j].end(), row);
            ++j;
        } else {
            std::fill(row, row + N_THIRD_OCTAVE_BANDS, LEVEL_FLOOR_DB);
        }
    }
}

SidecarSnapshot AnalysisPass::base_sidecar(ChannelMeters& meters) const {
    SidecarSnapshot sc;
    sc.per_band_avg.assign(avg.begin(), avg.end());
    sc.per_mic_bands = per_mic;
    // Coherence is reported as 1 in every band.
    sc.coherence.assign(N_THIRD_OCTAVE_BANDS, 1.0f);
    sc.participant_counts.assign(counts.begin(), counts.end());
    sc.transient = take_meter_snapshot(meters, n);
    return sc;
}

// ---- Raw excerpt and sidecar ----

void send_raw_frame(const float* newest, const PipelineConfig& config, MonoTime now, MonoTime epoch,
                    std::uint32_t& frame_seq, PipelineSender& tx) {
    RawAudioFrame frame;
    // The caller must provide RAW_FRAME_SAMPLES readable samples from `newest`.
    std::copy(newest, newest + RAW_FRAME_SAMPLES, frame.samples.begin());
    frame.capture_timestamp_ns = raw_frame_timestamp(config, now, epoch);
    // Post-increment: this frame carries the current number and the next frame one more.
    frame.seq = frame_seq++;
    tx.send(PipelineMessage{frame});
}

bool SidecarTick::take(MonoTime now, std::uint64_t samples_total, bool forced, const PipelineLog& log) {
    // Before the deadline nothing changes, not even next_.
    if (!due(now)) return false;
    // Its own clock: the next deadline a fixed interval after this one, whenever
    // this one was taken, so records go out ten a second; deadlines missed
    // altogether are skipped, not made up.
    next_ += SIDECAR_INTERVAL;
    // Example with a 100 ms interval: next_ 1000, now 1350; += gives 1100, still not after now,
    // (1350 - 1100) / 100 + 1 = 3 more intervals gives 1400, the first deadline after now.
    if (next_ <= now) next_ += SIDECAR_INTERVAL * ((now - next_) / SIDECAR_INTERVAL + 1);
    // The deadline was already advanced, so a skipped tick still uses up its slot; sent_ is false
    // until the first send, so the first tick always passes.
    if (!forced && sent_ && samples_total == samples_total_at_send_) {
        log(logging::Level::Debug, kF7Message, {logging::num("generation", samples_total)});
        return false;
    }
    // Kept for send; if take returns true but send is never called, the dedupe reference stays as
    // it was.
    taken_at_total_ = samples_total;
    return true;
}

void SidecarTick::send(SidecarSnapshot sc, const PipelineConfig& config, MonoTime now, MonoTime epoch,
                       PipelineSender& tx) {
    // Built with seq_ before its increment, so the timing block and the record share a number.
    sc.arrival = build_sidecar_arrival(seq_, cells_of(config));
    sc.fft_size = static_cast<std::uint32_t>(util::FFT_SIZE);
    // Bin width is sample_rate / FFT_SIZE, for example 48000 / 16384 ≈ 2.93 Hz.
    sc.bin_hz = static_cast<float>(config.sample_rate) * (1.0f / static_cast<float>(util::FFT_SIZE));
    sc.capture_timestamp_ns = sidecar_timestamp(config, now, epoch);
    sc.seq = seq_;
    sc.sample_rate = config.sample_rate;
    sc.n_channels = config.n_channels;
    tx.send(PipelineMessage{std::move(sc)});
    ++seq_;
    sent_ = true;
    // The reference is the total seen by take, not any count reached while the record was built.
    samples_total_at_send_ = taken_at_total_;
}

std::chrono::nanoseconds idle_wait(MonoTime now, MonoTime next_event) {
    using namespace std::chrono_literals;
    // An overdue event still gets the 1 ms minimum pause.
    if (next_event <= now) return 1ms;
    // Example: 250 µs away waits 1 ms; an event far away waits IDLE_WAIT_MAX.
    return std::clamp<std::chrono::nanoseconds>(next_event - now, 1ms, IDLE_WAIT_MAX);
}

EpochTime since_epoch(MonoTime now, MonoTime epoch) {
    return EpochTime(static_cast<std::int64_t>(elapsed_ns(now, epoch)));
}

const std::vector<std::shared_ptr<capture::SlotStatus>>& statuses_of(const PipelineConfig& c) {
    static const std::vector<std::shared_ptr<capture::SlotStatus>> none;
    return c.slot_statuses ? *c.slot_statuses : none;
}

bool map_stored(const PipelineConfig& config) {
    // False when the configuration has no MicSelection.
    return config.mic_selection && config.mic_selection->has_channel_map();
}

}  // namespace cvsb::analysis
