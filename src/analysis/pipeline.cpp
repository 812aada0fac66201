#include "analysis/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "analysis/average.hpp"
#include "analysis/hires.hpp"
#include "analysis/iec61260.hpp"
#include "platform/fpu.hpp"
#include "platform/thread_name.hpp"

namespace cvsb::audio {

namespace {

using platform::MonoTime;
using logging::Level;

// A sample history with front trimming that never reallocates once reserved:
// trimming moves a start index, and the storage is compacted only when an
// append would not fit.
class History {
public:
    explicit History(std::size_t reserve) { data_.reserve(reserve); }

    std::size_t size() const { return data_.size() - begin_; }
    const float* newest(std::size_t k) const { return data_.data() + data_.size() - k; }

    void append(const float* p, std::size_t n) {
        if (n == 0) return;
        if (data_.size() + n > data_.capacity() && begin_ > 0) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(begin_));
            begin_ = 0;
        }
        data_.insert(data_.end(), p, p + n);
    }
    void keep_newest(std::size_t k) {
        if (size() > k) begin_ = data_.size() - k;
    }
    void clear() {
        data_.clear();
        begin_ = 0;
    }

private:
    std::vector<float> data_;
    std::size_t begin_ = 0;
};

std::uint64_t elapsed_ns(MonoTime now, MonoTime epoch) {
    if (now <= epoch) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - epoch).count());
}

EpochTime since_epoch(MonoTime now, MonoTime epoch) {
    return EpochTime(static_cast<std::int64_t>(elapsed_ns(now, epoch)));
}

const std::vector<std::shared_ptr<TimingCell>>& cells_of(const PipelineConfig& c) {
    static const std::vector<std::shared_ptr<TimingCell>> none;
    return c.timing_cells ? *c.timing_cells : none;
}

const std::vector<std::shared_ptr<SlotStatus>>& statuses_of(const PipelineConfig& c) {
    static const std::vector<std::shared_ptr<SlotStatus>> none;
    return c.slot_statuses ? *c.slot_statuses : none;
}

// The first cell's arrival time when it has seen a block, else the time since the epoch.
std::uint64_t raw_frame_timestamp(const PipelineConfig& c, MonoTime now, MonoTime epoch) {
    const auto& cells = cells_of(c);
    if (!cells.empty() && cells[0]) {
        const std::int64_t a = cells[0]->arrival_ns.load(std::memory_order_relaxed);
        if (a != -1) return static_cast<std::uint64_t>(a);
    }
    return elapsed_ns(now, epoch);
}

// The newest arrival among the cells that have one, else the time since the epoch.
// Sends the newest samples of channel 0 (`newest` points at the first of them) as
// the raw excerpt that follows every analysis.
void send_raw_frame(const float* newest, const PipelineConfig& config, MonoTime now, MonoTime epoch,
                    std::uint32_t& frame_seq, PipelineSender& tx) {
    RawAudioFrame frame;
    std::copy(newest, newest + RAW_FRAME_SAMPLES, frame.samples.begin());
    frame.capture_timestamp_ns = raw_frame_timestamp(config, now, epoch);
    frame.seq = frame_seq++;
    tx.send(PipelineMessage{frame});
}

std::uint64_t sidecar_timestamp(const PipelineConfig& c, MonoTime now, MonoTime epoch) {
    std::optional<std::int64_t> newest;
    for (const auto& cell : cells_of(c)) {
        if (!cell) continue;
        const std::int64_t a = cell->arrival_ns.load(std::memory_order_relaxed);
        if (a != -1 && (!newest || a > *newest)) newest = a;
    }
    return newest ? static_cast<std::uint64_t>(*newest) : elapsed_ns(now, epoch);
}

// The analysis steps both workers share, evaluated for the sidecar that
// follows an analysis in the same pass (the only place their results are seen).
struct Analysis {
    explicit Analysis(std::size_t n)
        : window(build_analysis_window()), spectra(n), mags(n), per_mic(n * N_THIRD_OCTAVE_BANDS, LEVEL_FLOOR_DB) {
        avg.fill(LEVEL_FLOOR_DB);
        counts.fill(0);
        for (std::size_t i = 0; i < n; ++i) {
            spectra[i].reserve(N_BINS);
            mags[i].reserve(N_BINS);
            active.push_back(static_cast<std::uint8_t>(i));
        }
    }

    std::vector<float> window;
    SpectrumPlan plan;
    std::vector<Spectrum> spectra;
    std::vector<std::vector<float>> mags;  // |X| of each analysed channel
    std::vector<std::optional<GainTable>> cal_copy;
    std::vector<std::uint8_t> mask;
    PowerAverage average;

    // Latest results.
    ThirdOctaveLevels avg{};
    std::vector<float> per_mic;
    ThirdOctaveCounts counts{};
    std::vector<std::uint8_t> active;

    std::span<const float> gains_for(std::size_t i) const {
        if (i < cal_copy.size() && cal_copy[i]) return cal_copy[i]->gains;
        return {};
    }

    void copy_calibration(const PipelineConfig& config, std::size_t n) {
        if (!config.cal_tables) {
            cal_copy.assign(n, std::nullopt);
            return;
        }
        std::lock_guard lock(config.cal_tables->mutex);
        cal_copy = config.cal_tables->tables;  // reuses the inner buffers
    }

    void read_mask(const PipelineConfig& config) {
        if (config.mic_selection) {
            compute_active_mask(*config.mic_selection, mask);
        } else {
            mask.clear();
        }
    }

    void spectrum_of(std::size_t i, const float* newest) {
        compute_channel_spectrum(newest, window, plan, gains_for(i), spectra[i]);
        spectrum_magnitudes(spectra[i], mags[i]);
    }

    // Spectra of the ready channels (histories hold their newest FFT_SIZE
    // samples), NaN for the others, then the average and the band levels.
    template <class NewestOf>
    void run(const std::vector<std::uint8_t>& ready, NewestOf newest_of) {
        const std::size_t n = spectra.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (ready[i]) {
                spectrum_of(i, newest_of(i));
            } else {
                fill_nan_spectrum(spectra[i]);
            }
        }
        power_average(spectra, mask, average);
        active = average.contributors;
        avg = third_octave_levels(average.magnitudes);
        counts = band_min_counts(average.counts);
        for (std::size_t i = 0; i < n; ++i) {
            auto row = per_mic.begin() + static_cast<std::ptrdiff_t>(i * N_THIRD_OCTAVE_BANDS);
            if (ready[i]) {
                auto levels = third_octave_levels(mags[i]);
                std::copy(levels.begin(), levels.end(), row);
            } else {
                std::fill(row, row + N_THIRD_OCTAVE_BANDS, LEVEL_FLOOR_DB);
            }
        }
    }

    SidecarSnapshot base_sidecar(ChannelMeters& meters, std::size_t n) const {
        SidecarSnapshot sc;
        sc.per_band_avg.assign(avg.begin(), avg.end());
        sc.per_mic_bands = per_mic;
        sc.coherence.assign(N_THIRD_OCTAVE_BANDS, 1.0f);
        sc.participant_counts.assign(counts.begin(), counts.end());
        sc.transient = take_meter_snapshot(meters, n);
        return sc;
    }
};

void finish_sidecar(SidecarSnapshot& sc, const PipelineConfig& config, std::uint32_t seq, MonoTime now,
                    MonoTime epoch) {
    sc.arrival = build_sidecar_arrival(seq, cells_of(config));
    sc.fft_size = static_cast<std::uint32_t>(FFT_SIZE);
    sc.bin_hz = static_cast<float>(config.sample_rate) * (1.0f / static_cast<float>(FFT_SIZE));
    sc.capture_timestamp_ns = sidecar_timestamp(config, now, epoch);
    sc.seq = seq;
    sc.sample_rate = config.sample_rate;
    sc.n_channels = config.n_channels;
}

bool map_stored(const PipelineConfig& config) {
    return config.mic_selection && has_channel_map(*config.mic_selection);
}

constexpr std::string_view kF7Message =
    "sidecar send tick fired with no new samples since last send; skipping (F7 dedupe)";

}  // namespace

PipelineEnv default_pipeline_env() {
    return PipelineEnv{
        [] { return platform::MonoClock::now(); },
        [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
        default_pipeline_log(),
    };
}

std::optional<SidecarArrival> build_sidecar_arrival(std::uint32_t seq,
                                                    const std::vector<std::shared_ptr<TimingCell>>& cells) {
    if (cells.empty()) return std::nullopt;
    SidecarArrival a;
    a.channel_arrival_ns.assign(cells.size(), std::nullopt);
    a.sample_counter.reserve(cells.size());
    a.overflow_events.reserve(cells.size());
    for (const auto& cell : cells) {
        if (!cell) {
            a.sample_counter.push_back(0);
            a.overflow_events.push_back(0);
            continue;
        }
        const std::uint64_t channels = std::max<std::uint64_t>(cell->channels, 1);
        a.sample_counter.push_back(cell->delivered.load(std::memory_order_relaxed) / channels);
        a.overflow_events.push_back(cell->drop_callbacks.load(std::memory_order_relaxed));
    }
    a.method = "substrate-only";
    a.seq = seq;
    return a;
}

// ---------------------------------------------------------------------------
// MultiDevice

struct MultiDeviceWorker::State {
    State(std::vector<RingConsumer> c, PipelineConfig cfg, MonoTime ep, PipelineSender s, PipelineEnv e)
        : consumers(std::move(c)),
          config(std::move(cfg)),
          epoch(ep),
          tx(std::move(s)),
          env(std::move(e)),
          n(config.n_channels),
          analysis(n),
          meters(new_channel_meters(n)),
          stall(new_stall_detector(n)),
          silence(new_silence_detector(n)),
          read_buf(READ_CHUNK),
          ready(n, 0) {
        for (std::size_t i = 0; i < n; ++i) history.emplace_back(HISTORY_CAP + 2 * READ_CHUNK);
        hires_len.assign(n, 0);
        hires_fresh.assign(n, 0);
        new_since.assign(n, 0);
        twelfth_sum.resize(N_BINS);
        twelfth_count.resize(N_BINS);
        twelfth_avg.resize(N_BINS);
        twelfth_mags.resize(N_BINS);
    }

    std::vector<RingConsumer> consumers;
    PipelineConfig config;
    MonoTime epoch;
    PipelineSender tx;
    PipelineEnv env;
    std::size_t n;

    Analysis analysis;
    ChannelMeters meters;
    StallDetector stall;
    SilenceDetector silence;

    std::vector<History> history;
    std::vector<std::size_t> hires_len;  // the twelfth-octave history is the newest hires_len samples
    std::vector<std::uint8_t> hires_fresh;
    std::vector<std::size_t> new_since;  // samples appended since the slot's previous analysis

    std::optional<std::vector<float>> avg_12th;
    std::optional<std::vector<std::vector<float>>> per_mic_12th;
    std::optional<std::vector<std::uint8_t>> active_12th;
    std::vector<double> twelfth_sum;
    std::vector<std::uint32_t> twelfth_count;
    std::vector<float> twelfth_avg;
    std::vector<float> twelfth_mags;

    std::uint64_t samples_total = 0;
    MonoTime last_complete_at;
    MonoTime next_sidecar_at;
    std::uint32_t frame_seq = 0;
    std::uint32_t sidecar_seq = 0;
    bool sidecar_sent = false;
    std::uint64_t samples_total_at_send = 0;

    std::vector<float> read_buf;
    std::vector<std::uint8_t> ready;

    void turn();
    void analyse(bool forced_tick);
    void twelfth_octave_pass();
    void log_stall(std::size_t channel);
    // Analyse once a hop of new samples has arrived on every ready slot, or, once the
    // sidecar is due, as soon as any ready slot has something new: the portal gets a
    // record about every 100 ms, also while an unplugged slot still counts as ready
    // until it is declared stalled.
    bool paced(MonoTime now) const {
        if (now >= next_sidecar_at) {
            for (std::size_t i = 0; i < n; ++i) {
                if (ready[i] && new_since[i] > 0) return true;
            }
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (ready[i] && new_since[i] < HOP_SIZE) return false;
        }
        return true;
    }
};

MultiDeviceWorker::MultiDeviceWorker(std::vector<RingConsumer> consumers, PipelineConfig config,
                                     MonoTime capture_epoch, PipelineSender sender, PipelineEnv env) {
    env.log(Level::Info, "pipeline worker starting",
            {logging::num("n_channels", static_cast<unsigned>(config.n_channels)),
             logging::num("sample_rate", config.sample_rate), logging::text("topology", "MultiDevice"),
             logging::num("fft_size", static_cast<std::uint64_t>(FFT_SIZE)),
             logging::num("hop_size", static_cast<std::uint64_t>(HOP_SIZE))});
    s_ = std::make_unique<State>(std::move(consumers), std::move(config), capture_epoch, std::move(sender),
                                 std::move(env));
    auto& s = *s_;
    const MonoTime start = s.env.now();
    s.next_sidecar_at = start + SIDECAR_INTERVAL;
    s.last_complete_at = start;
    // Slots that are holes from the start begin stalled, without a warning.
    const auto& statuses = statuses_of(s.config);
    for (std::size_t i = 0; i < s.n && i < statuses.size(); ++i) {
        if (statuses[i] && statuses[i]->state.load(std::memory_order_relaxed) == kSlotAbsent) {
            s.stall.hole[i] = 1;
            s.stall.stalled[i] = 1;
        }
    }
}

MultiDeviceWorker::~MultiDeviceWorker() = default;

void MultiDeviceWorker::turn() { s_->turn(); }

void MultiDeviceWorker::log_shutdown() {
    s_->env.log(Level::Debug, "pipeline shutdown signalled; exiting MultiDevice worker", {});
}

void MultiDeviceWorker::State::log_stall(std::size_t i) {
    const auto& statuses = statuses_of(config);
    std::optional<std::string> text;
    if (i < statuses.size() && statuses[i]) text = read_last_error_text(*statuses[i]);
    const std::string error =
        text ? logging::structural_some(logging::quote_text(*text)) : logging::structural_none();
    const bool ever = i < stall.ever_delivered.size() && stall.ever_delivered[i];
    env.log(Level::Warn, "channel stopped delivering samples — excluded from the array until it returns",
            {logging::num("channel", i), logging::flag("ever_delivered", ever), logging::structural("error", error)});
}

void MultiDeviceWorker::State::turn() {
    const MonoTime mono = env.now();
    const EpochTime now = since_epoch(mono, epoch);

    std::uint64_t read_total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = i < consumers.size() && consumers[i].valid() ? consumers[i].pop(read_buf.data(), READ_CHUNK) : 0;
        if (c > 0) note_delivery(stall, i, now);
        const float peak = accumulate_channel_meters(meters, i, std::span<const float>(read_buf.data(), c));
        if (c > 0) {
            note_quiet(silence, i, peak, now);
            history[i].append(read_buf.data(), c);
            new_since[i] += c;
            hires_len[i] = std::min(hires_len[i] + c, HIRES_HISTORY_CAP);
            hires_fresh[i] = 1;
        }
        read_total += c;
    }
    samples_total += read_total;
    for (auto& h : history) h.keep_newest(HISTORY_CAP);

    for (const auto& t : update_stall_detector(stall, now)) {
        if (t.state) {
            log_stall(t.channel);
            history[t.channel].clear();
            hires_len[t.channel] = 0;
            hires_fresh[t.channel] = 0;
            new_since[t.channel] = 0;
            silence.quiet_since[t.channel].reset();
        } else {
            env.log(Level::Info, "channel is delivering samples again", {logging::num("channel", t.channel)});
        }
    }
    log_silence_transitions(env.log, update_silence_detector(silence, now));
    publish_health(statuses_of(config), stall, silence, n);

    std::size_t r = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ready[i] = !stall.stalled[i] && history[i].size() >= FFT_SIZE;
        r += ready[i];
    }

    if (r == n) {
        last_complete_at = mono;
        if (!paced(mono)) {
            env.sleep(IDLE_SLEEP);
            return;
        }
        analyse(false);
    } else if (r > 0) {
        if (mono < last_complete_at || mono - last_complete_at < LATE_SLOT_GRACE || !paced(mono)) {
            env.sleep(IDLE_SLEEP);
            return;
        }
        analyse(false);
    } else {
        env.sleep(IDLE_SLEEP);
        bool all_stalled = true;
        for (std::size_t i = 0; i < n; ++i) all_stalled = all_stalled && stall.stalled[i];
        if (all_stalled && env.now() >= next_sidecar_at) analyse(true);
    }
}

void MultiDeviceWorker::State::analyse(bool forced_tick) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!ready[i]) continue;
        history[i].keep_newest(FFT_SIZE);
        new_since[i] = 0;
    }

    if (ready[0] && history[0].size() >= RAW_FRAME_SAMPLES) {
        send_raw_frame(history[0].newest(RAW_FRAME_SAMPLES), config, env.now(), epoch, frame_seq, tx);
    }

    const MonoTime mono = env.now();
    if (mono < next_sidecar_at) return;
    next_sidecar_at = mono + SIDECAR_INTERVAL;
    if (!forced_tick && sidecar_sent && samples_total == samples_total_at_send) {
        env.log(Level::Debug, kF7Message, {logging::num("generation", samples_total)});
        return;
    }

    analysis.copy_calibration(config, n);
    analysis.read_mask(config);
    analysis.run(ready, [this](std::size_t i) { return history[i].newest(FFT_SIZE); });
    twelfth_octave_pass();

    const bool with_map = map_stored(config);
    SidecarSnapshot sc = analysis.base_sidecar(meters, n);
    if (avg_12th) sc.per_band_12th_avg = *avg_12th;
    if (with_map) {
        if (per_mic_12th) sc.per_mic_bands_12th = *per_mic_12th;
        if (active_12th) sc.active_mics_12th = *active_12th;
        sc.active_mics = analysis.active;
    }
    finish_sidecar(sc, config, sidecar_seq, env.now(), epoch);
    tx.send(PipelineMessage{std::move(sc)});
    ++sidecar_seq;
    sidecar_sent = true;
    samples_total_at_send = samples_total;
}

void MultiDeviceWorker::State::twelfth_octave_pass() {
    std::vector<std::uint8_t> eligible;
    for (std::size_t i = 0; i < n; ++i) {
        if (hires_len[i] >= FFT_SIZE && hires_fresh[i]) eligible.push_back(static_cast<std::uint8_t>(i));
    }
    std::fill(hires_fresh.begin(), hires_fresh.end(), 0);
    if (eligible.empty()) return;

    const auto& mask = analysis.mask;
    bool anyone = false;
    for (std::size_t i = 0; i < std::min(n, mask.size()); ++i) anyone = anyone || mask[i] == 1;
    std::vector<std::uint8_t> chosen;
    for (auto i : eligible) {
        if (!anyone || i >= mask.size() || mask[i] == 1) chosen.push_back(i);
    }
    auto trim_eligible = [&] {
        for (auto i : eligible) hires_len[i] = std::min(hires_len[i], FFT_SIZE);
    };
    if (chosen.empty()) {
        trim_eligible();
        return;
    }

    std::fill(twelfth_sum.begin(), twelfth_sum.end(), 0.0);
    std::fill(twelfth_count.begin(), twelfth_count.end(), 0);
    std::vector<std::vector<float>> per_slot(n, std::vector<float>(twelfth_octave_centres().size(), LEVEL_FLOOR_DB));
    for (auto s : chosen) {
        // The twelfth-octave history's newest FFT_SIZE samples are the slot
        // history's, which this pass has just analysed when the slot was ready.
        if (!ready[s]) analysis.spectrum_of(s, history[s].newest(FFT_SIZE));
        const std::vector<float>& m = analysis.mags[s];
        for (std::size_t k = 0; k < N_BINS; ++k) {
            const float v = m[k];
            if (std::isfinite(v)) {
                twelfth_sum[k] += static_cast<double>(v) * static_cast<double>(v);
                ++twelfth_count[k];
            }
            twelfth_mags[k] = v <= MAG_FLOOR ? MAG_FLOOR : v;
        }
        twelfth_octave_levels(twelfth_mags, per_slot[s]);
    }
    for (std::size_t k = 0; k < N_BINS; ++k) {
        float v = MAG_FLOOR;
        if (twelfth_count[k] > 0) {
            v = static_cast<float>(std::sqrt(twelfth_sum[k] / static_cast<double>(twelfth_count[k])));
            if (!(v >= MAG_FLOOR)) v = MAG_FLOOR;
        }
        twelfth_avg[k] = v;
    }
    trim_eligible();
    avg_12th = twelfth_octave_levels(twelfth_avg);
    per_mic_12th = std::move(per_slot);
    active_12th = std::move(chosen);
}

void run_multi_device_worker(std::vector<RingConsumer> consumers, PipelineConfig config, MonoTime capture_epoch,
                             PipelineSender sender, PipelineStop stop, PipelineEnv env) {
    MultiDeviceWorker worker(std::move(consumers), std::move(config), capture_epoch, std::move(sender),
                             std::move(env));
    while (!stop->load(std::memory_order_relaxed)) worker.turn();
    worker.log_shutdown();
}

// ---------------------------------------------------------------------------
// SingleMultiChannelDevice

struct SingleInterfaceWorker::State {
    State(RingConsumer c, PipelineConfig cfg, MonoTime ep, PipelineSender s, PipelineEnv e)
        : consumer(std::move(c)),
          config(std::move(cfg)),
          epoch(ep),
          tx(std::move(s)),
          env(std::move(e)),
          n(config.n_channels),
          hop(n * HOP_SIZE),
          analysis(n),
          meters(new_channel_meters(n)),
          stall(new_stall_detector(n)),
          silence(new_silence_detector(n)),
          channel_buf(HOP_SIZE),
          ready(n, 1) {
        for (std::size_t i = 0; i < n; ++i) history.emplace_back(2 * FFT_SIZE);
    }

    RingConsumer consumer;
    PipelineConfig config;
    MonoTime epoch;
    PipelineSender tx;
    PipelineEnv env;
    std::size_t n;

    std::vector<float> hop;
    std::size_t pending = 0;
    std::vector<History> history;
    Analysis analysis;
    ChannelMeters meters;
    StallDetector stall;
    SilenceDetector silence;
    std::vector<float> channel_buf;
    std::vector<std::uint8_t> ready;

    std::uint64_t samples_total = 0;
    std::uint32_t frame_seq = 0;
    std::uint32_t sidecar_seq = 0;
    MonoTime next_sidecar_at;
    bool sidecar_sent = false;
    std::uint64_t samples_total_at_send = 0;

    void turn();
    void complete_hop(EpochTime now);
};

SingleInterfaceWorker::SingleInterfaceWorker(std::vector<RingConsumer> consumers, PipelineConfig config,
                                             MonoTime capture_epoch, PipelineSender sender, PipelineEnv env) {
    RingConsumer first = consumers.empty() ? RingConsumer() : std::move(consumers.front());
    consumers.clear();  // any further reader goes back at once
    env.log(Level::Info, "pipeline worker starting",
            {logging::num("n_channels", static_cast<unsigned>(config.n_channels)),
             logging::text("topology", "SingleMultiChannelDevice")});
    s_ = std::make_unique<State>(std::move(first), std::move(config), capture_epoch, std::move(sender),
                                 std::move(env));
    s_->next_sidecar_at = s_->env.now() + SIDECAR_INTERVAL;
}

SingleInterfaceWorker::~SingleInterfaceWorker() = default;

void SingleInterfaceWorker::turn() { s_->turn(); }

void SingleInterfaceWorker::log_shutdown() {
    s_->env.log(Level::Debug, "pipeline shutdown signalled; exiting SingleMultiChannel worker", {});
}

void SingleInterfaceWorker::State::turn() {
    const MonoTime mono = env.now();
    const EpochTime now = since_epoch(mono, epoch);
    const std::size_t want = n * HOP_SIZE - pending;
    const std::size_t c = consumer.valid() ? consumer.pop(hop.data() + pending, want) : 0;
    if (c > 0) {
        for (std::size_t ch = 0; ch < n; ++ch) note_delivery(stall, ch, now);
    }
    for (const auto& t : update_stall_detector(stall, now)) {
        if (t.state) silence.quiet_since[t.channel].reset();
        if (t.channel != 0) continue;
        if (t.state) {
            env.log(Level::Warn, "the multi-channel interface stopped delivering samples", {});
            pending = 0;
            for (auto& h : history) h.clear();
        } else {
            env.log(Level::Info, "the multi-channel interface is delivering samples again", {});
        }
    }
    log_silence_transitions(env.log, update_silence_detector(silence, now));
    publish_health(statuses_of(config), stall, silence, n);
    if (c == 0) env.sleep(IDLE_SLEEP);
    pending += c;
    if (pending == n * HOP_SIZE) complete_hop(now);
}

void SingleInterfaceWorker::State::complete_hop(EpochTime now) {
    samples_total += n * HOP_SIZE;
    for (std::size_t ch = 0; ch < n; ++ch) {
        for (std::size_t f = 0; f < HOP_SIZE; ++f) channel_buf[f] = hop[f * n + ch];
        history[ch].append(channel_buf.data(), HOP_SIZE);
    }
    pending = 0;
    for (std::size_t ch = 0; ch < n; ++ch) {
        const float peak =
            accumulate_channel_meters(meters, ch, std::span<const float>(history[ch].newest(HOP_SIZE), HOP_SIZE));
        note_quiet(silence, ch, peak, now);
    }
    for (const auto& h : history) {
        if (h.size() < FFT_SIZE) return;
    }

    for (auto& h : history) h.keep_newest(FFT_SIZE);

    send_raw_frame(history[0].newest(RAW_FRAME_SAMPLES), config, env.now(), epoch, frame_seq, tx);

    const MonoTime mono = env.now();
    if (mono < next_sidecar_at) return;
    next_sidecar_at = mono + SIDECAR_INTERVAL;
    if (sidecar_sent && samples_total == samples_total_at_send) {
        env.log(Level::Debug, kF7Message, {logging::num("generation", samples_total)});
        return;
    }

    analysis.copy_calibration(config, n);
    analysis.read_mask(config);
    analysis.run(ready, [this](std::size_t i) { return history[i].newest(FFT_SIZE); });
    const bool with_map = map_stored(config);
    SidecarSnapshot sc = analysis.base_sidecar(meters, n);
    if (with_map) sc.active_mics = analysis.active;
    finish_sidecar(sc, config, sidecar_seq, env.now(), epoch);
    tx.send(PipelineMessage{std::move(sc)});
    ++sidecar_seq;
    sidecar_sent = true;
    samples_total_at_send = samples_total;
}

Status run_single_multichannel_worker(std::vector<RingConsumer> consumers, PipelineConfig config,
                                      MonoTime capture_epoch, PipelineSender sender, PipelineStop stop,
                                      PipelineEnv env) {
    if (consumers.empty()) return Error("no consumer provided to single-multi-channel worker");
    SingleInterfaceWorker worker(std::move(consumers), std::move(config), capture_epoch, std::move(sender),
                                 std::move(env));
    while (!stop->load(std::memory_order_relaxed)) worker.turn();
    worker.log_shutdown();
    return {};
}

// ---------------------------------------------------------------------------
// Thread start and stop

void pipeline_thread_main(std::vector<RingConsumer> consumers, PipelineConfig config, MonoTime capture_epoch,
                          PipelineSender sender, PipelineStop stop, PipelineEnv env) {
    platform::set_ftz_daz();
    auto log = env.log;
    if (config.topology == CaptureTopology::MultiDevice) {
        run_multi_device_worker(std::move(consumers), std::move(config), capture_epoch, std::move(sender),
                                std::move(stop), std::move(env));
        log(Level::Info, "pipeline worker exited cleanly", {});
        return;
    }
    auto st = run_single_multichannel_worker(std::move(consumers), std::move(config), capture_epoch,
                                             std::move(sender), std::move(stop), std::move(env));
    if (st.ok()) {
        log(Level::Info, "pipeline worker exited cleanly", {});
    } else {
        const std::string text = st.error().chain_text();
        log(Level::Warn, "pipeline worker exited with error", {logging::display("error", text)});
    }
}

Result<PipelineHandle> spawn_pipeline(std::vector<RingConsumer> consumers, PipelineConfig config,
                                      MonoTime capture_epoch, PipelineEnv env) {
    const std::size_t n = config.n_channels;
    if (n > MAX_CHANNELS) return Error("n_channels exceeds MAX_CHANNELS");
    if (n == 0) return Error("n_channels must be at least 1");
    {
        std::size_t len = 0;
        if (config.cal_tables) {
            std::lock_guard lock(config.cal_tables->mutex);
            len = config.cal_tables->tables.size();
        }
        if (len != n) return Error(fmt::format("cal_tables length {} ≠ n_channels {}", len, n));
    }
    const std::size_t sel_n = config.mic_selection ? config.mic_selection->n_channels : 0;
    if (sel_n != n) return Error(fmt::format("mic_selection sized for {} mics ≠ n_channels {}", sel_n, n));
    if (config.topology == CaptureTopology::MultiDevice) {
        if (consumers.size() != n) {
            return Error(fmt::format("MultiDevice mode requires {} consumers; got {}", n, consumers.size()));
        }
    } else if (consumers.size() != 1) {
        return Error(fmt::format("SingleMultiChannelDevice mode requires exactly 1 (interleaved) consumer; got {}",
                                 consumers.size()));
    }

    auto [sender, first_receiver] = util::make_broadcast<PipelineMessage>(BROADCAST_CAPACITY);
    PipelineSender worker_sender = sender;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    PipelineStop worker_stop = stop;

    std::thread::id id;
    try {
        std::thread t([consumers = std::move(consumers), config = std::move(config), capture_epoch,
                       worker_sender = std::move(worker_sender), worker_stop = std::move(worker_stop),
                       env = std::move(env)]() mutable {
            platform::set_thread_name("cvsb-pipeline");
            pipeline_thread_main(std::move(consumers), std::move(config), capture_epoch, std::move(worker_sender),
                                 std::move(worker_stop), std::move(env));
        });
        id = t.get_id();
        t.detach();
    } catch (const std::system_error& e) {
        return Error("spawn pipeline thread: " + os_error_text(e.code().value()));
    }
    first_receiver.reset();
    return PipelineHandle{std::move(sender), std::move(stop), id};
}

void stop_pipeline(PipelineHandle handle) {
    if (handle.pipeline_stop) handle.pipeline_stop->store(true, std::memory_order_relaxed);
    // The handle (and its sender) is released here; the thread is never joined.
}

}  // namespace cvsb::audio
