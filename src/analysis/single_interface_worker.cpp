#include "analysis/single_interface_worker.hpp"

#include "analysis/analysis_pass.hpp"

namespace cvsb::analysis {

namespace {

using logging::Level;
using platform::MonoTime;

}  // namespace

struct SingleInterfaceWorker::State {
    State(capture::RingConsumer c, PipelineConfig cfg, MonoTime ep, PipelineSender s, PipelineEnv e)
        : consumer(std::move(c)),
          config(std::move(cfg)),
          epoch(ep),
          tx(std::move(s)),
          env(std::move(e)),
          n(config.n_channels),
          hop(n * HOP_SIZE),
          analysis(n),
          detectors(n, since_epoch(env.now(), epoch)),
          tick(env.now()),
          channel_hop(n, std::vector<float>(HOP_SIZE)),
          ready(n, 1) {
        for (std::size_t i = 0; i < n; ++i) history.emplace_back(2 * util::FFT_SIZE);
    }

    capture::RingConsumer consumer;
    PipelineConfig config;
    MonoTime epoch;
    PipelineSender tx;
    PipelineEnv env;
    std::size_t n;

    std::vector<float> hop;  // the hop's interleaved samples as read
    std::size_t pending = 0;
    std::vector<History> history;
    AnalysisPass analysis;
    ChannelDetectors detectors;
    SidecarTick tick;
    std::vector<std::vector<float>> channel_hop;  // the hop's frames so far, one row per channel
    std::vector<std::uint8_t> ready;

    std::uint64_t samples_total = 0;
    std::uint32_t frame_seq = 0;

    void turn();
    void measure_read(std::size_t from, std::size_t count, EpochTime now);
    void complete_hop();
};

SingleInterfaceWorker::SingleInterfaceWorker(std::vector<capture::RingConsumer> consumers, PipelineConfig config,
                                             MonoTime capture_epoch, PipelineSender sender, PipelineEnv env) {
    capture::RingConsumer first = consumers.empty() ? capture::RingConsumer() : std::move(consumers.front());
    consumers.clear();  // any further reader goes back at once
    env.log(Level::Info, "pipeline worker starting",
            {logging::num("n_channels", static_cast<unsigned>(config.n_channels)),
             logging::text("topology", "SingleMultiChannelDevice")});
    s_ = std::make_unique<State>(std::move(first), std::move(config), capture_epoch, std::move(sender),
                                 std::move(env));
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
        for (std::size_t ch = 0; ch < n; ++ch) detectors.delivered(ch, now);
        measure_read(pending, c, now);
    }
    for (const auto& t : detectors.update_stall(now)) {
        if (t.state) detectors.reset(t.channel);
        if (t.channel != 0) continue;
        if (t.state) {
            env.log(Level::Warn, "the multi-channel interface stopped delivering samples", {});
            pending = 0;
            for (auto& h : history) h.clear();
        } else {
            env.log(Level::Info, "the multi-channel interface is delivering samples again", {});
        }
    }
    detectors.end_pass(now, env.log, statuses_of(config));
    if (c == 0) {
        // Until the hop is due to be complete at the stream's rate, and the capture
        // has handed it over.
        const std::size_t frames_left = (n * HOP_SIZE - pending) / n;
        const auto hop_due = mono + std::chrono::nanoseconds(frames_left * 1'000'000'000ULL / util::kCaptureSampleRate) +
                             DELIVERY_SLACK;
        env.sleep(idle_wait(mono, hop_due));
    }
    pending += c;
    if (pending == n * HOP_SIZE) complete_hop();
}

// The frames this pass completed (samples `from` to `from + count` of the hop)
// go into each channel's row and, as they come, to its meters and silence
// watch: the same order of a pass as in the multi-device worker.
void SingleInterfaceWorker::State::measure_read(std::size_t from, std::size_t count, EpochTime now) {
    const std::size_t first = from / n;
    const std::size_t end = (from + count) / n;
    if (end <= first) return;
    for (std::size_t ch = 0; ch < n; ++ch) {
        float* row = channel_hop[ch].data();
        for (std::size_t f = first; f < end; ++f) row[f] = hop[f * n + ch];
        detectors.measure(ch, std::span<const float>(row + first, end - first), now);
    }
}

void SingleInterfaceWorker::State::complete_hop() {
    samples_total += n * HOP_SIZE;
    for (std::size_t ch = 0; ch < n; ++ch) history[ch].append(channel_hop[ch].data(), HOP_SIZE);
    pending = 0;
    for (const auto& h : history) {
        if (h.size() < util::FFT_SIZE) return;
    }

    for (auto& h : history) h.keep_newest(util::FFT_SIZE);

    send_raw_frame(history[0].newest(RAW_FRAME_SAMPLES), config, env.now(), epoch, frame_seq, tx);

    if (!tick.take(env.now(), samples_total, false, env.log)) return;

    analysis.prepare(config);
    analysis.run(ready, history);
    SidecarSnapshot sc = analysis.base_sidecar(detectors.meters());
    if (map_stored(config)) sc.active_mics = analysis.active;
    tick.send(std::move(sc), config, env.now(), epoch, tx);
}

Status run_single_multichannel_worker(std::vector<capture::RingConsumer> consumers, PipelineConfig config,
                                      MonoTime capture_epoch, PipelineSender sender, PipelineStop stop,
                                      PipelineEnv env) {
    if (consumers.empty()) return Error("no consumer provided to single-multi-channel worker");
    if (!env.sleep) env.sleep = [stop](std::chrono::nanoseconds d) { stop->pause(d); };
    SingleInterfaceWorker worker(std::move(consumers), std::move(config), capture_epoch, std::move(sender),
                                 std::move(env));
    while (!stop->requested()) worker.turn();
    worker.log_shutdown();
    return {};
}

}  // namespace cvsb::analysis
