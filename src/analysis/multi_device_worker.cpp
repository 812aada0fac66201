#include "analysis/multi_device_worker.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/analysis_pass.hpp"
#include "analysis/hires.hpp"

namespace cvsb::analysis {

namespace {

using logging::Level;
using platform::MonoTime;

// The twelfth-octave side of the sidecar: per slot a history of its newest
// samples and a flag for samples not yet looked at, the buffers of one pass, and
// the latest result. Every buffer is made at start; a pass allocates nothing.
struct TwelfthOctave {
    explicit TwelfthOctave(std::size_t n)
        : len(n, 0),
          fresh(n, 0),
          sum(util::N_BINS),
          count(util::N_BINS),
          avg_mags(util::N_BINS),
          floored(n, std::vector<float>(util::N_BINS)),
          levels(n * twelfth_octave_centres().size()),
          scratch(n, std::vector<float>(twelfth_octave_centres().size(), LEVEL_FLOOR_DB)),
          per_mic(n, std::vector<float>(twelfth_octave_centres().size(), LEVEL_FLOOR_DB)) {
        eligible.reserve(n);
        chosen.reserve(n);
        batch.reserve(n);
        active.reserve(n);
        avg.reserve(twelfth_octave_centres().size());
    }

    std::vector<std::size_t> len;  // the history is the newest len samples of the slot's history
    std::vector<std::uint8_t> fresh;

    std::vector<std::uint8_t> eligible;
    std::vector<std::uint8_t> chosen;
    std::vector<double> sum;
    std::vector<std::uint32_t> count;
    std::vector<float> avg_mags;
    std::vector<std::vector<float>> floored;  // per slot: magnitudes raised to the floor
    std::vector<const float*> batch;
    std::vector<float> levels;  // one row per chosen slot
    std::vector<std::vector<float>> scratch;  // per-slot levels being built

    bool has_result = false;
    std::vector<float> avg;
    std::vector<std::vector<float>> per_mic;
    std::vector<std::uint8_t> active;

    void append(std::size_t i, std::size_t c) {
        len[i] = std::min(len[i] + c, HIRES_HISTORY_CAP);
        fresh[i] = 1;
    }
    void reset(std::size_t i) {
        len[i] = 0;
        fresh[i] = 0;
    }

    // The slots with a full frame of fresh samples, narrowed to the active mask.
    // `analysis` holds this sidecar's analysis; slots it did not analyse get their
    // spectrum now (their newest FFT_SIZE samples are the slot history's).
    void pass(AnalysisPass& analysis, const std::vector<std::uint8_t>& ready, const std::vector<History>& history) {
        const std::size_t n = len.size();
        eligible.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (len[i] >= util::FFT_SIZE && fresh[i]) eligible.push_back(static_cast<std::uint8_t>(i));
        }
        std::fill(fresh.begin(), fresh.end(), 0);
        if (eligible.empty()) return;

        const auto& mask = analysis.mask;
        bool anyone = false;
        for (std::size_t i = 0; i < std::min(n, mask.size()); ++i) anyone = anyone || mask[i] == 1;
        chosen.clear();
        for (auto i : eligible) {
            if (!anyone || i >= mask.size() || mask[i] == 1) chosen.push_back(i);
        }
        if (!chosen.empty()) measure(analysis, ready, history);
        for (auto i : eligible) len[i] = std::min(len[i], util::FFT_SIZE);
    }

private:
    void measure(AnalysisPass& analysis, const std::vector<std::uint8_t>& ready, const std::vector<History>& history) {
        std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(count.begin(), count.end(), 0);
        for (auto& levels : scratch) std::fill(levels.begin(), levels.end(), LEVEL_FLOOR_DB);
        double* const s = sum.data();
        std::uint32_t* const c = count.data();
        batch.clear();
        for (auto slot : chosen) {
            if (!ready[slot]) analysis.spectrum_of(slot, history[slot].newest(util::FFT_SIZE));
            const float* const x = analysis.mags[slot].data();
            float* const m = floored[slot].data();
            for (std::size_t k = 0; k < util::N_BINS; ++k) {
                const float v = x[k];
                const bool finite = v - v == 0.0f;  // 0 exactly for a finite v, NaN otherwise
                s[k] += finite ? static_cast<double>(v) * static_cast<double>(v) : 0.0;
                c[k] += finite ? 1u : 0u;
                m[k] = v <= MAG_FLOOR ? MAG_FLOOR : v;  // a NaN stays NaN
            }
            batch.push_back(m);
        }
        const std::size_t nb = twelfth_octave_centres().size();
        twelfth_octave_levels(batch, std::span<float>(levels.data(), batch.size() * nb));
        for (std::size_t j = 0; j < chosen.size(); ++j) {
            std::copy(levels.begin() + static_cast<std::ptrdiff_t>(j * nb),
                      levels.begin() + static_cast<std::ptrdiff_t>((j + 1) * nb), scratch[chosen[j]].begin());
        }
        float* const a = avg_mags.data();
        for (std::size_t k = 0; k < util::N_BINS; ++k) {
            float v = c[k] > 0 ? static_cast<float>(std::sqrt(s[k] / static_cast<double>(c[k]))) : MAG_FLOOR;
            a[k] = v >= MAG_FLOOR ? v : MAG_FLOOR;
        }
        twelfth_octave_levels(avg_mags, avg);
        per_mic.swap(scratch);
        active = chosen;
        has_result = true;
    }
};

}  // namespace

struct MultiDeviceWorker::State {
    State(std::vector<capture::RingConsumer> c, PipelineConfig cfg, MonoTime ep, PipelineSender s, PipelineEnv e)
        : consumers(std::move(c)),
          config(std::move(cfg)),
          epoch(ep),
          tx(std::move(s)),
          env(std::move(e)),
          n(config.n_channels),
          analysis(n),
          twelfth(n),
          detectors(n, since_epoch(env.now(), epoch)),
          tick(env.now()),
          read_buf(READ_CHUNK),
          ready(n, 0),
          new_since(n, 0) {
        for (std::size_t i = 0; i < n; ++i) history.emplace_back(HISTORY_CAP + 2 * READ_CHUNK);
    }

    std::vector<capture::RingConsumer> consumers;
    PipelineConfig config;
    MonoTime epoch;
    PipelineSender tx;
    PipelineEnv env;
    std::size_t n;

    AnalysisPass analysis;
    TwelfthOctave twelfth;
    ChannelDetectors detectors;
    SidecarTick tick;

    std::vector<History> history;
    std::vector<float> read_buf;
    std::vector<std::uint8_t> ready;
    std::vector<std::size_t> new_since;  // samples appended since the slot's previous analysis

    std::uint64_t samples_total = 0;
    MonoTime last_complete_at;
    std::uint32_t frame_seq = 0;

    void turn();
    void analyse(bool forced_tick);
    // Until the next thing that can happen: the sidecar tick, the grace running
    // out, the ready slots completing a hop or a filling slot becoming ready. What
    // waits for samples is looked at a delivery slack after they are due, and a
    // tick that is due but has no samples yet waits that long for them.
    void pause(MonoTime now, std::size_t r) {
        MonoTime next = tick.due(now) ? now + DELIVERY_SLACK : tick.next();
        if (r > 0 && r < n && now >= last_complete_at && now - last_complete_at < LATE_SLOT_GRACE) {
            next = std::min(next, last_complete_at + LATE_SLOT_GRACE);
        }
        std::size_t least = HOP_SIZE;
        for (std::size_t i = 0; i < n; ++i) {
            if (ready[i]) least = std::min(least, new_since[i]);
        }
        if (r > 0 && least < HOP_SIZE) next = std::min(next, now + samples_due_in(HOP_SIZE - least));
        for (std::size_t i = 0; i < n; ++i) {
            if (!ready[i] && !detectors.stalled(i) && history[i].size() < util::FFT_SIZE) {
                next = std::min(next, now + samples_due_in(util::FFT_SIZE - history[i].size()));
            }
        }
        env.sleep(idle_wait(now, next));
    }
    static std::chrono::nanoseconds samples_due_in(std::size_t samples) {
        return std::chrono::nanoseconds(samples * 1'000'000'000ULL / util::kCaptureSampleRate) + DELIVERY_SLACK;
    }
    void log_stall(std::size_t channel);
    // A slot that stalled starts again from nothing: no samples, none new, its
    // silence watch anew.
    void reset_slot(std::size_t i) {
        history[i].clear();
        twelfth.reset(i);
        new_since[i] = 0;
        detectors.reset(i);
    }
    // Analyse once a hop of new samples has arrived on every ready slot, or, once the
    // sidecar is due, as soon as any ready slot has something new: the portal gets a
    // record about every 100 ms, also while an unplugged slot still counts as ready
    // until it is declared stalled.
    bool paced(MonoTime now) const {
        if (tick.due(now)) {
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

MultiDeviceWorker::MultiDeviceWorker(std::vector<capture::RingConsumer> consumers, PipelineConfig config,
                                     MonoTime capture_epoch, PipelineSender sender, PipelineEnv env) {
    env.log(Level::Info, "pipeline worker starting",
            {logging::num("n_channels", static_cast<unsigned>(config.n_channels)),
             logging::num("sample_rate", config.sample_rate), logging::text("topology", "MultiDevice"),
             logging::num("fft_size", static_cast<std::uint64_t>(util::FFT_SIZE)),
             logging::num("hop_size", static_cast<std::uint64_t>(HOP_SIZE))});
    s_ = std::make_unique<State>(std::move(consumers), std::move(config), capture_epoch, std::move(sender),
                                 std::move(env));
    auto& s = *s_;
    s.last_complete_at = s.env.now();
    // Slots that are holes from the start begin stalled, without a warning.
    const auto& statuses = statuses_of(s.config);
    for (std::size_t i = 0; i < s.n && i < statuses.size(); ++i) {
        if (statuses[i] && statuses[i]->state.load(std::memory_order_relaxed) == capture::kSlotAbsent) s.detectors.mark_hole(i);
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
    const bool ever = detectors.ever_delivered(i);
    env.log(Level::Warn, "channel stopped delivering samples — excluded from the array until it returns",
            {logging::num("channel", i), logging::flag("ever_delivered", ever), logging::structural("error", error)});
}

void MultiDeviceWorker::State::turn() {
    const MonoTime mono = env.now();
    const EpochTime now = since_epoch(mono, epoch);

    std::uint64_t read_total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c =
            i < consumers.size() && consumers[i].valid() ? consumers[i].pop(read_buf.data(), READ_CHUNK) : 0;
        if (c > 0) detectors.delivered(i, now);
        detectors.measure(i, std::span<const float>(read_buf.data(), c), now);
        if (c > 0) {
            history[i].append(read_buf.data(), c);
            new_since[i] += c;
            twelfth.append(i, c);
        }
        read_total += c;
    }
    samples_total += read_total;
    for (auto& h : history) h.keep_newest(HISTORY_CAP);

    for (const auto& t : detectors.update_stall(now)) {
        if (t.state) {
            log_stall(t.channel);
            reset_slot(t.channel);
        } else {
            env.log(Level::Info, "channel is delivering samples again", {logging::num("channel", t.channel)});
        }
    }
    detectors.end_pass(now, env.log, statuses_of(config));

    std::size_t r = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ready[i] = !detectors.stalled(i) && history[i].size() >= util::FFT_SIZE;
        r += ready[i];
    }

    if (r == n) {
        last_complete_at = mono;
        if (!paced(mono)) return pause(mono, r);
        analyse(false);
    } else if (r > 0) {
        if (mono < last_complete_at || mono - last_complete_at < LATE_SLOT_GRACE || !paced(mono)) {
            return pause(mono, r);
        }
        analyse(false);
    } else {
        pause(mono, r);
        bool all_stalled = true;
        for (std::size_t i = 0; i < n; ++i) all_stalled = all_stalled && detectors.stalled(i);
        if (all_stalled && tick.due(env.now())) analyse(true);
    }
}

void MultiDeviceWorker::State::analyse(bool forced_tick) {
    for (std::size_t i = 0; i < n; ++i) {
        if (!ready[i]) continue;
        history[i].keep_newest(util::FFT_SIZE);
        new_since[i] = 0;
    }

    if (ready[0] && history[0].size() >= RAW_FRAME_SAMPLES) {
        send_raw_frame(history[0].newest(RAW_FRAME_SAMPLES), config, env.now(), epoch, frame_seq, tx);
    }

    if (!tick.take(env.now(), samples_total, forced_tick, env.log)) return;

    analysis.prepare(config);
    analysis.run(ready, history);
    twelfth.pass(analysis, ready, history);

    SidecarSnapshot sc = analysis.base_sidecar(detectors.meters());
    if (twelfth.has_result) sc.per_band_12th_avg = twelfth.avg;
    if (map_stored(config)) {
        if (twelfth.has_result) {
            sc.per_mic_bands_12th = twelfth.per_mic;
            sc.active_mics_12th = twelfth.active;
        }
        sc.active_mics = analysis.active;
    }
    tick.send(std::move(sc), config, env.now(), epoch, tx);
}

void run_multi_device_worker(std::vector<capture::RingConsumer> consumers, PipelineConfig config, MonoTime capture_epoch,
                             PipelineSender sender, PipelineStop stop, PipelineEnv env) {
    if (!env.sleep) env.sleep = [stop](std::chrono::nanoseconds d) { stop->pause(d); };
    MultiDeviceWorker worker(std::move(consumers), std::move(config), capture_epoch, std::move(sender),
                             std::move(env));
    while (!stop->requested()) worker.turn();
    worker.log_shutdown();
}

}  // namespace cvsb::analysis
