// Analysis cost: one full analysis of 18 channels, and one second of 18-channel
// audio through the MultiDevice worker in virtual time (fake rings, no sleeping),
// reported as CPU time per second of audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "analysis/average.hpp"
#include "analysis/hires.hpp"
#include "analysis/iec61260.hpp"
#include "analysis/multi_device_worker.hpp"

namespace {

using namespace cvsb::analysis;
using cvsb::platform::MonoTime;

constexpr std::size_t kChannels = 18;

std::vector<float> test_signal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = 0.3f * std::sin(2.0f * 3.14159265f * 997.0f * static_cast<float>(i) / 48000.0f) + noise(rng);
    }
    return v;
}

void BM_AnalysisPass18(benchmark::State& state) {
    auto window = build_analysis_window();
    SpectrumPlan plan;
    std::vector<std::vector<float>> frames;
    for (std::size_t c = 0; c < kChannels; ++c) frames.push_back(test_signal(cvsb::util::FFT_SIZE, static_cast<unsigned>(c)));
    std::vector<float> gains(cvsb::util::N_BINS, 1.1f);
    std::vector<Spectrum> spectra(kChannels);
    std::vector<std::vector<float>> mags(kChannels);
    std::vector<std::uint8_t> mask(kChannels, 1);
    PowerAverage avg;
    std::vector<float> twelfth;
    for (auto _ : state) {
        for (std::size_t c = 0; c < kChannels; ++c) {
            compute_channel_spectrum(frames[c].data(), window, plan, gains, spectra[c]);
            spectrum_magnitudes(spectra[c], mags[c]);
        }
        power_average(spectra, mask, avg);
        benchmark::DoNotOptimize(third_octave_levels(avg.magnitudes));
        benchmark::DoNotOptimize(band_min_counts(avg.counts));
        for (std::size_t c = 0; c < kChannels; ++c) {
            benchmark::DoNotOptimize(third_octave_levels(mags[c]));
            twelfth_octave_levels(mags[c], twelfth);
        }
        twelfth_octave_levels(avg.magnitudes, twelfth);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AnalysisPass18)->Unit(benchmark::kMillisecond);

// Each iteration is one second of audio for 18 slots, delivered in 10 ms blocks.
void BM_MultiDeviceWorkerSecondOfAudio18(benchmark::State& state) {
    struct Clock {
        MonoTime now{std::chrono::seconds(1)};
    };
    auto clock = std::make_shared<Clock>();
    const MonoTime epoch = clock->now;
    PipelineEnv env{
        [clock] { return clock->now; },
        [](std::chrono::nanoseconds) {},
        [](cvsb::logging::Level, std::string_view, std::initializer_list<cvsb::logging::Field>) {},
    };

    std::vector<cvsb::capture::RingProducer> producers;
    std::vector<cvsb::capture::RingConsumer> consumers;
    std::vector<std::shared_ptr<cvsb::capture::SlotStatus>> statuses;
    std::vector<std::shared_ptr<cvsb::capture::TimingCell>> cells;
    std::vector<std::vector<float>> audio;
    for (std::size_t i = 0; i < kChannels; ++i) {
        auto ends = cvsb::capture::make_sample_ring(cvsb::capture::kRingSamplesPerChannel);
        producers.push_back(std::move(ends.producer));
        consumers.push_back(std::move(ends.consumer));
        statuses.push_back(std::make_shared<cvsb::capture::SlotStatus>());
        cells.push_back(std::make_shared<cvsb::capture::TimingCell>(1));
        audio.push_back(test_signal(48000, static_cast<unsigned>(100 + i)));
    }
    PipelineConfig config;
    config.cal_tables = std::make_shared<CalTables>(
        CalTables::Tables(kChannels, cvsb::registry::GainTable{std::vector<float>(cvsb::util::N_BINS, 1.2f), 0}));
    config.mic_selection = new_mic_selection(kChannels);
    {  // every per-mic extra on: a channel map is stored
        const auto owner = config.mic_selection->next_generation();
        config.mic_selection->take(owner);
        config.mic_selection->apply_channel_map(owner, cvsb::protocol::ChannelMap{});
    }
    config.slot_statuses = std::make_shared<const std::vector<std::shared_ptr<cvsb::capture::SlotStatus>>>(statuses);
    config.timing_cells = std::make_shared<const std::vector<std::shared_ptr<cvsb::capture::TimingCell>>>(cells);
    config.n_channels = kChannels;
    config.topology = cvsb::capture::CaptureTopology::MultiDevice;

    auto [tx, rx] = cvsb::util::make_broadcast<PipelineMessage>(BROADCAST_CAPACITY);
    MultiDeviceWorker worker(std::move(consumers), config, epoch, std::move(tx), env);

    auto one_second = [&] {
        for (std::size_t block = 0; block < 100; ++block) {
            clock->now += std::chrono::milliseconds(10);
            for (std::size_t i = 0; i < kChannels; ++i) {
                producers[i].push(audio[i].data() + block * 480, 480);
                cells[i]->delivered.fetch_add(480, std::memory_order_relaxed);
            }
            worker.turn();
        }
        while (rx.try_recv().status != cvsb::util::RecvStatus::Empty) {
        }
    };
    one_second();  // fill the histories first
    for (auto _ : state) one_second();
}
BENCHMARK(BM_MultiDeviceWorkerSecondOfAudio18)->Unit(benchmark::kMillisecond);

}  // namespace
