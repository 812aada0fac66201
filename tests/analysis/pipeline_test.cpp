#include "analysis/pipeline.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "analysis/hires.hpp"
#include "analysis/iec61260.hpp"
#include "platform/thread_name.hpp"

namespace cvsb::audio {
namespace {

using namespace std::chrono_literals;
using platform::MonoTime;
using util::RecvStatus;

struct LogRecord {
    logging::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
    std::string thread;
};

std::string render(const logging::Field& f) {
    using K = logging::Field::Kind;
    switch (f.kind) {
        case K::Int: return std::to_string(f.i);
        case K::UInt: return std::to_string(f.u);
        case K::Float: return std::to_string(f.f);
        case K::Bool: return f.b ? "true" : "false";
        default: return std::string(f.s);
    }
}

// Virtual time and a log recorder shared with the worker.
struct Harness {
    struct Shared {
        MonoTime now;
        std::vector<LogRecord> logs;
        int sleeps = 0;
    };
    std::shared_ptr<Shared> sh = std::make_shared<Shared>();
    MonoTime epoch = MonoTime(std::chrono::seconds(1000));

    Harness() { sh->now = epoch; }

    PipelineEnv env() const {
        auto s = sh;
        return PipelineEnv{
            [s] { return s->now; },
            [s](std::chrono::nanoseconds) { ++s->sleeps; },
            [s](logging::Level level, std::string_view msg, std::initializer_list<logging::Field> fields) {
                LogRecord r{level, std::string(msg), {}, platform::current_thread_name()};
                for (const auto& f : fields) r.fields[std::string(f.name)] = render(f);
                s->logs.push_back(std::move(r));
            },
        };
    }
    void advance(std::chrono::nanoseconds d) { sh->now += d; }
    std::vector<LogRecord> logs_with(std::string_view msg) const {
        std::vector<LogRecord> out;
        for (const auto& r : sh->logs) {
            if (r.message == msg) out.push_back(r);
        }
        return out;
    }
};

struct Setup {
    std::vector<RingProducer> producers;
    std::vector<RingConsumer> consumers;
    PipelineConfig config;
    std::vector<std::shared_ptr<SlotStatus>> statuses;
    std::vector<std::shared_ptr<TimingCell>> cells;
};

Setup make_setup(std::size_t n, CaptureTopology topology) {
    Setup s;
    const std::size_t rings = topology == CaptureTopology::MultiDevice ? n : 1;
    for (std::size_t i = 0; i < rings; ++i) {
        auto ends = make_sample_ring(topology == CaptureTopology::MultiDevice ? 48000 : n * 48000);
        s.producers.push_back(std::move(ends.producer));
        s.consumers.push_back(std::move(ends.consumer));
    }
    for (std::size_t i = 0; i < n; ++i) {
        s.statuses.push_back(std::make_shared<SlotStatus>());
        s.cells.push_back(std::make_shared<TimingCell>(topology == CaptureTopology::MultiDevice ? 1 : n));
    }
    s.config.cal_tables = std::make_shared<CalTables>();
    s.config.cal_tables->tables.resize(n);
    s.config.mic_selection = new_mic_selection(n);
    s.config.slot_statuses = std::make_shared<const std::vector<std::shared_ptr<SlotStatus>>>(s.statuses);
    s.config.timing_cells = std::make_shared<const std::vector<std::shared_ptr<TimingCell>>>(s.cells);
    s.config.sample_rate = 48000;
    s.config.n_channels = static_cast<std::uint8_t>(n);
    s.config.topology = topology;
    return s;
}

void store_channel_map(MicSelection& sel) {
    std::lock_guard lock(sel.selection_mutex);
    sel.state.channel_map = ChannelMapTable{};
}

// A continuous sine per source, so blocks join without clicks.
struct Tone {
    double freq = 1000.0;
    double amp = 0.5;
    std::uint64_t pos = 0;
    std::vector<float> next(std::size_t count) {
        std::vector<float> v(count);
        for (auto& x : v) x = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * (pos++) / 48000.0));
        return v;
    }
};

struct Drained {
    std::vector<RawAudioFrame> raw;
    std::vector<SidecarSnapshot> sidecars;
    std::uint64_t lagged = 0;
};

void drain(PipelineReceiver& rx, Drained& out) {
    for (;;) {
        auto r = rx.try_recv();
        if (r.status == RecvStatus::Lagged) {
            out.lagged += r.skipped;
            continue;
        }
        if (r.status != RecvStatus::Item) return;
        if (auto* f = std::get_if<RawAudioFrame>(&*r.item)) out.raw.push_back(*f);
        if (auto* s = std::get_if<SidecarSnapshot>(&*r.item)) out.sidecars.push_back(*s);
    }
}

float band(const std::vector<float>& per_mic, std::size_t ch, std::size_t b) { return per_mic[ch * 31 + b]; }

// Drives a MultiDevice worker in 10 ms steps: each live slot gets 480 samples,
// then one loop pass runs.
struct MultiRig {
    Harness h;
    Setup s;
    std::unique_ptr<MultiDeviceWorker> worker;
    PipelineSender tx;
    PipelineReceiver rx;
    std::vector<Tone> tones;
    Drained got;

    explicit MultiRig(std::size_t n) : s(make_setup(n, CaptureTopology::MultiDevice)), tones(n) {}

    void start() {
        auto [sender, receiver] = util::make_broadcast<PipelineMessage>(BROADCAST_CAPACITY);
        tx = sender;
        rx = std::move(receiver);
        worker = std::make_unique<MultiDeviceWorker>(std::move(s.consumers), s.config, h.epoch, std::move(sender),
                                                     h.env());
    }
    // Runs until `until` (time since the epoch) with the slots `live` delivering.
    void run_until(std::chrono::milliseconds until, std::vector<bool> live) {
        while (h.sh->now - h.epoch < until) {
            h.advance(10ms);
            for (std::size_t i = 0; i < live.size(); ++i) {
                if (!live[i]) continue;
                auto block = tones[i].next(480);
                s.producers[i].push(block.data(), block.size());
                s.cells[i]->delivered += block.size();
            }
            worker->turn();
            drain(rx, got);
        }
    }
};

TEST(MultiDeviceWorker, LateSlotWaitsOutTheGraceThenPartialThenFullAnalyses) {
    MultiRig rig(3);
    store_channel_map(*rig.s.config.mic_selection);
    rig.start();
    // Slots 1 and 2 are ready at about 0.34 s; slot 0 starts late.
    rig.run_until(300ms, {false, true, true});
    rig.run_until(490ms, {true, true, true});
    EXPECT_TRUE(rig.got.sidecars.empty());
    EXPECT_TRUE(rig.got.raw.empty());

    rig.run_until(620ms, {true, true, true});  // slot 0 ready only at about 0.64 s
    ASSERT_FALSE(rig.got.sidecars.empty());
    EXPECT_TRUE(rig.got.raw.empty()) << "no raw excerpt while slot 0 is not analysed";
    for (const auto& sc : rig.got.sidecars) {
        for (std::size_t b = 0; b < 31; ++b) EXPECT_EQ(band(sc.per_mic_bands, 0, b), -120.0f);
        EXPECT_GT(band(sc.per_mic_bands, 1, 17), 60.0f);
        EXPECT_EQ(sc.participant_counts[17], 2);
        EXPECT_EQ(sc.active_mics, (std::vector<std::uint8_t>{1, 2}));
    }

    rig.got = {};
    rig.run_until(1200ms, {true, true, true});
    ASSERT_FALSE(rig.got.sidecars.empty());
    ASSERT_FALSE(rig.got.raw.empty());
    const auto& last = rig.got.sidecars.back();
    EXPECT_EQ(last.participant_counts[17], 3);
    EXPECT_NEAR(last.per_band_avg[17], 67.99f, 0.05f);
    EXPECT_EQ(last.active_mics, (std::vector<std::uint8_t>{0, 1, 2}));
    // A sidecar about every 100 ms over these 580 ms, and one raw excerpt per
    // analysis: per hop of 4096 samples or per due sidecar, not one per pass.
    EXPECT_GE(rig.got.sidecars.size(), 5u);
    EXPECT_LE(rig.got.sidecars.size(), 6u);
    EXPECT_LE(rig.got.raw.size(), 8u + rig.got.sidecars.size());
    for (std::size_t i = 1; i < rig.got.raw.size(); ++i) EXPECT_EQ(rig.got.raw[i].seq, rig.got.raw[i - 1].seq + 1);
    for (std::size_t i = 1; i < rig.got.sidecars.size(); ++i) {
        EXPECT_EQ(rig.got.sidecars[i].seq, rig.got.sidecars[i - 1].seq + 1);
    }
    EXPECT_EQ(last.fft_size, 16384u);
    EXPECT_EQ(last.bin_hz, 2.9296875f);
    ASSERT_TRUE(last.arrival.has_value());
    EXPECT_EQ(last.arrival->seq, last.seq);
    EXPECT_EQ(last.arrival->channel_arrival_ns.size(), 3u);
    EXPECT_GT(last.arrival->sample_counter[1], 48000u);
    EXPECT_LE(last.arrival->sample_counter[1], rig.s.cells[1]->delivered.load());
}

TEST(MultiDeviceWorker, StalledSlotIsWarnedAboutLeftOutAndWelcomedBack) {
    MultiRig rig(3);
    store_channel_map(*rig.s.config.mic_selection);
    set_last_error_text(*rig.s.statuses[2], "device unplugged");
    rig.start();
    rig.run_until(1000ms, {true, true, true});
    EXPECT_EQ(rig.s.statuses[2]->state.load(), kSlotLive);

    rig.got = {};
    rig.run_until(1490ms, {true, true, false});
    EXPECT_TRUE(rig.h.logs_with("channel stopped delivering samples — excluded from the array until it returns").empty());
    // Until it is declared stalled the silent slot still counts as ready; the others
    // keep the records coming about every 100 ms.
    EXPECT_GE(rig.got.sidecars.size(), 4u);
    rig.run_until(1510ms, {true, true, false});
    auto warns = rig.h.logs_with("channel stopped delivering samples — excluded from the array until it returns");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, logging::Level::Warn);
    EXPECT_EQ(warns[0].fields["channel"], "2");
    EXPECT_EQ(warns[0].fields["ever_delivered"], "true");
    EXPECT_EQ(warns[0].fields["error"], "Some(\"device unplugged\")");
    EXPECT_EQ(rig.s.statuses[2]->state.load(), kSlotAbsent);

    rig.got = {};
    rig.run_until(2000ms, {true, true, false});
    ASSERT_FALSE(rig.got.sidecars.empty());
    for (const auto& sc : rig.got.sidecars) {
        for (std::size_t b = 0; b < 31; ++b) {
            EXPECT_EQ(band(sc.per_mic_bands, 2, b), -120.0f);
            EXPECT_LE(sc.participant_counts[b], 2);
        }
        EXPECT_EQ(sc.active_mics, (std::vector<std::uint8_t>{0, 1}));
    }

    rig.run_until(2100ms, {true, true, true});
    auto back = rig.h.logs_with("channel is delivering samples again");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].fields["channel"], "2");
    EXPECT_EQ(rig.s.statuses[2]->state.load(), kSlotLive);
}

TEST(MultiDeviceWorker, EverySlotStalledGivesOneEmptySidecarPerTick) {
    MultiRig rig(2);
    store_channel_map(*rig.s.config.mic_selection);
    rig.start();
    rig.run_until(490ms, {false, false});
    EXPECT_EQ(rig.s.statuses[0]->state.load(), kSlotStarting);
    EXPECT_TRUE(rig.got.sidecars.empty());
    rig.run_until(1500ms, {false, false});
    auto warns = rig.h.logs_with("channel stopped delivering samples — excluded from the array until it returns");
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0].fields["ever_delivered"], "false");
    EXPECT_EQ(warns[0].fields["error"], "None");
    EXPECT_EQ(rig.s.statuses[1]->state.load(), kSlotAbsent);
    // Ticks from 0.5 s to 1.5 s, each re-armed 100 ms after the send (10 ms passes).
    EXPECT_GE(rig.got.sidecars.size(), 9u);
    EXPECT_LE(rig.got.sidecars.size(), 11u);
    EXPECT_TRUE(rig.got.raw.empty());
    for (const auto& sc : rig.got.sidecars) {
        for (float v : sc.per_band_avg) EXPECT_EQ(v, -120.0f);
        for (float v : sc.per_mic_bands) EXPECT_EQ(v, -120.0f);
        for (auto c : sc.participant_counts) EXPECT_EQ(c, 0);
        ASSERT_TRUE(sc.active_mics.has_value());
        EXPECT_TRUE(sc.active_mics->empty());
        EXPECT_FALSE(sc.per_band_12th_avg.has_value());
    }
}

TEST(MultiDeviceWorker, TwelfthOctaveExtrasOnlyWithAChannelMap) {
    MultiRig rig(2);
    rig.tones[1].freq = 4000.0;
    rig.start();
    rig.run_until(1000ms, {true, true});
    ASSERT_FALSE(rig.got.sidecars.empty());
    const auto& plain = rig.got.sidecars.back();
    ASSERT_TRUE(plain.per_band_12th_avg.has_value());
    EXPECT_EQ(plain.per_band_12th_avg->size(), 120u);
    EXPECT_FALSE(plain.per_mic_bands_12th.has_value());
    EXPECT_FALSE(plain.active_mics.has_value());
    EXPECT_FALSE(plain.active_mics_12th.has_value());

    store_channel_map(*rig.s.config.mic_selection);
    {  // Only slot 1 is measured.
        std::lock_guard lock(rig.s.config.mic_selection->selection_mutex);
        rig.s.config.mic_selection->state.measure_mask = {0, 1};
    }
    rig.got = {};
    rig.run_until(1500ms, {true, true});
    ASSERT_FALSE(rig.got.sidecars.empty());
    const auto& mapped = rig.got.sidecars.back();
    ASSERT_TRUE(mapped.per_mic_bands_12th.has_value());
    ASSERT_EQ(mapped.per_mic_bands_12th->size(), 2u);
    EXPECT_EQ(mapped.active_mics_12th, (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(mapped.active_mics, (std::vector<std::uint8_t>{1}));
    for (float v : (*mapped.per_mic_bands_12th)[0]) EXPECT_EQ(v, -120.0f);
    // The 4 kHz tone of slot 1 shows in its own band and in the average.
    const auto& centres = twelfth_octave_centres();
    std::size_t k4000 = 0;
    for (std::size_t i = 0; i < centres.size(); ++i) {
        if (std::fabs(centres[i] - 4000.0f) < std::fabs(centres[k4000] - 4000.0f)) k4000 = i;
    }
    EXPECT_GT((*mapped.per_mic_bands_12th)[1][k4000], 60.0f);
    EXPECT_NEAR((*mapped.per_band_12th_avg)[k4000], (*mapped.per_mic_bands_12th)[1][k4000], 0.01f);
}

TEST(MultiDeviceWorker, TwelfthOctaveResultStaysWhenOnlySlotsWithoutFreshSamplesAreSelected) {
    MultiRig rig(3);
    store_channel_map(*rig.s.config.mic_selection);
    rig.start();
    rig.run_until(1000ms, {true, true, true});
    // Slot 2 stalls at 1.5 s; the other two are analysed alone after the grace.
    rig.run_until(2200ms, {true, true, false});
    ASSERT_FALSE(rig.got.sidecars.empty());
    const auto before = rig.got.sidecars.back();
    ASSERT_EQ(before.active_mics_12th, (std::vector<std::uint8_t>{0, 1}));

    {  // Only the stalled slot is measured now.
        std::lock_guard lock(rig.s.config.mic_selection->selection_mutex);
        rig.s.config.mic_selection->state.measure_mask = {0, 0, 1};
    }
    rig.got = {};
    rig.run_until(2700ms, {true, true, false});
    ASSERT_FALSE(rig.got.sidecars.empty());
    for (const auto& sc : rig.got.sidecars) {
        EXPECT_EQ(sc.active_mics_12th, before.active_mics_12th);
        EXPECT_EQ(sc.per_band_12th_avg, before.per_band_12th_avg);
        EXPECT_EQ(sc.per_mic_bands_12th, before.per_mic_bands_12th);
        // The third-octave average follows the mask: slot 2 alone, without data.
        EXPECT_EQ(sc.active_mics, (std::vector<std::uint8_t>{}));
        for (float v : sc.per_band_avg) EXPECT_EQ(v, -120.0f);
    }
}

TEST(MultiDeviceWorker, HoleAtStartNeverWarnsAndGoesLiveWhenItDelivers) {
    MultiRig rig(2);
    rig.s.statuses[1]->state = kSlotAbsent;
    rig.start();
    rig.run_until(1000ms, {true, false});
    EXPECT_TRUE(rig.h.logs_with("channel stopped delivering samples — excluded from the array until it returns").empty());
    EXPECT_EQ(rig.s.statuses[1]->state.load(), kSlotAbsent);
    rig.run_until(1100ms, {true, true});
    EXPECT_EQ(rig.h.logs_with("channel is delivering samples again").size(), 1u);
    EXPECT_EQ(rig.s.statuses[1]->state.load(), kSlotLive);

    auto starts = rig.h.logs_with("pipeline worker starting");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].fields["topology"], "MultiDevice");
    EXPECT_EQ(starts[0].fields["n_channels"], "2");
    EXPECT_EQ(starts[0].fields["fft_size"], "16384");
    EXPECT_EQ(starts[0].fields["hop_size"], "4096");
}

TEST(MultiDeviceWorker, SilentSlotThatStallsCarriesSignalAgainOnTheSamePass) {
    MultiRig rig(2);
    rig.tones[1].amp = 0.0;
    rig.start();
    rig.run_until(5200ms, {true, true});
    auto silent = rig.h.logs_with(kSilentMessage);
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0].fields["channel"], "1");
    EXPECT_TRUE(rig.s.statuses[1]->silent.load());

    rig.run_until(5800ms, {true, false});
    auto again = rig.h.logs_with(kSignalAgainMessage);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].fields["channel"], "1");
    EXPECT_FALSE(rig.s.statuses[1]->silent.load());
    EXPECT_EQ(rig.s.statuses[1]->state.load(), kSlotAbsent);
}

TEST(MultiDeviceWorker, CalibrationAndExclusionApplyFromTheNextAnalysis) {
    MultiRig rig(2);
    rig.start();
    rig.run_until(800ms, {true, true});
    ASSERT_FALSE(rig.got.sidecars.empty());
    const float before = rig.got.sidecars.back().per_mic_bands[17];
    {
        std::lock_guard lock(rig.s.config.cal_tables->mutex);
        rig.s.config.cal_tables->tables[0] = GainTable{std::vector<float>(N_BINS, 2.0f), 0};
    }
    auto excluded = new_excluded_channels(2);
    excluded->flags[1] = true;
    attach_excluded_channels(*rig.s.config.mic_selection, excluded);
    store_channel_map(*rig.s.config.mic_selection);
    rig.got = {};
    rig.run_until(1300ms, {true, true});
    ASSERT_FALSE(rig.got.sidecars.empty());
    const auto& sc = rig.got.sidecars.back();
    EXPECT_NEAR(sc.per_mic_bands[17] - before, 6.02f, 0.02f);
    EXPECT_EQ(sc.active_mics, (std::vector<std::uint8_t>{0}));
    EXPECT_NEAR(sc.per_band_avg[17], sc.per_mic_bands[17], 0.01f);
}

TEST(MultiDeviceWorker, TimestampsComeFromTheTimingCells) {
    MultiRig rig(3);
    rig.start();
    auto pass_ns = [&] { return static_cast<std::uint64_t>((rig.h.sh->now - rig.h.epoch).count()); };
    struct Phase {
        const char* name;
        std::int64_t arrival[3];
        bool raw_from_cell0;        // else the time of the pass
        std::int64_t sidecar_stamp; // -1: the time of the pass
    } phases[] = {
        {"no cell has seen a block", {-1, -1, -1}, false, -1},
        {"first cell still waiting", {-1, 7'000, 5'000}, false, 7'000},
        {"every cell stamped", {9'000, 7'000, 5'000}, true, 9'000},
    };
    std::chrono::milliseconds until = 600ms;
    rig.run_until(until, {true, true, true});
    for (const auto& p : phases) {
        for (std::size_t i = 0; i < 3; ++i) rig.s.cells[i]->arrival_ns = p.arrival[i];
        std::size_t raws = 0, sidecars = 0;
        for (const auto end = until + 400ms; until < end; until += 10ms) {
            const std::size_t r0 = rig.got.raw.size(), s0 = rig.got.sidecars.size();
            rig.run_until(until + 10ms, {true, true, true});
            for (std::size_t k = r0; k < rig.got.raw.size(); ++k, ++raws) {
                EXPECT_EQ(rig.got.raw[k].capture_timestamp_ns,
                          p.raw_from_cell0 ? static_cast<std::uint64_t>(p.arrival[0]) : pass_ns())
                    << p.name;
            }
            for (std::size_t k = s0; k < rig.got.sidecars.size(); ++k, ++sidecars) {
                EXPECT_EQ(rig.got.sidecars[k].capture_timestamp_ns,
                          p.sidecar_stamp < 0 ? pass_ns() : static_cast<std::uint64_t>(p.sidecar_stamp))
                    << p.name;
            }
        }
        EXPECT_GT(raws, 0u) << p.name;
        EXPECT_GT(sidecars, 0u) << p.name;
    }
}

TEST(MultiDeviceWorker, CountersRunOnWithNobodyListening) {
    MultiRig rig(1);
    rig.start();
    rig.rx = PipelineReceiver();  // nobody subscribed: every item is discarded
    rig.run_until(1000ms, {true});
    EXPECT_TRUE(rig.got.raw.empty());
    rig.rx = rig.tx.subscribe();
    rig.run_until(1300ms, {true});
    ASSERT_FALSE(rig.got.raw.empty());
    ASSERT_FALSE(rig.got.sidecars.empty());
    // About 0.66 s of analyses and 0.5 s of sidecars went out unheard.
    EXPECT_GE(rig.got.raw.front().seq, 5u);
    EXPECT_GE(rig.got.sidecars.front().seq, 4u);
    EXPECT_EQ(rig.got.sidecars.front().arrival->seq, rig.got.sidecars.front().seq);
}

// ---------------------------------------------------------------------------

struct SingleRig {
    Harness h;
    Setup s;
    std::size_t n;
    std::unique_ptr<SingleInterfaceWorker> worker;
    PipelineReceiver rx;
    std::vector<Tone> tones;
    Drained got;

    explicit SingleRig(std::size_t channels)
        : s(make_setup(channels, CaptureTopology::SingleMultiChannelDevice)), n(channels), tones(channels) {}

    void start() {
        auto [sender, receiver] = util::make_broadcast<PipelineMessage>(BROADCAST_CAPACITY);
        rx = std::move(receiver);
        worker = std::make_unique<SingleInterfaceWorker>(std::move(s.consumers), s.config, h.epoch,
                                                         std::move(sender), h.env());
    }
    // One hop of 4096 frames delivered over 8 passes of 512 frames (85.3 ms).
    void hop() {
        for (int part = 0; part < 8; ++part) {
            std::vector<std::vector<float>> ch(n);
            for (std::size_t c = 0; c < n; ++c) ch[c] = tones[c].next(512);
            std::vector<float> inter(512 * n);
            for (std::size_t f = 0; f < 512; ++f) {
                for (std::size_t c = 0; c < n; ++c) inter[f * n + c] = ch[c][f];
            }
            s.producers[0].push(inter.data(), inter.size());
            h.advance(std::chrono::nanoseconds(10'666'667));
            worker->turn();
            drain(rx, got);
        }
    }
    void idle(std::chrono::milliseconds d) {
        for (auto t = 0ms; t < d; t += 10ms) {
            h.advance(10ms);
            worker->turn();
            drain(rx, got);
        }
    }
};

TEST(SingleInterfaceWorker, FirstOutputAfterFourHopsThenOneRawFramePerHop) {
    SingleRig rig(2);
    rig.start();
    for (int i = 0; i < 3; ++i) rig.hop();
    EXPECT_TRUE(rig.got.raw.empty());
    EXPECT_TRUE(rig.got.sidecars.empty());
    rig.hop();
    ASSERT_EQ(rig.got.raw.size(), 1u);
    ASSERT_EQ(rig.got.sidecars.size(), 1u);
    EXPECT_EQ(rig.got.raw[0].seq, 0u);
    EXPECT_EQ(rig.got.sidecars[0].seq, 0u);
    for (int i = 0; i < 8; ++i) rig.hop();
    ASSERT_EQ(rig.got.raw.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(rig.got.raw[i].seq, i);
    // The deadline is re-armed from each send: a sidecar every second hop.
    EXPECT_EQ(rig.got.sidecars.size(), 5u);
    EXPECT_EQ(rig.got.sidecars.back().seq, 4u);
    EXPECT_FALSE(rig.got.sidecars.back().active_mics.has_value());
    EXPECT_FALSE(rig.got.sidecars.back().per_band_12th_avg.has_value());

    auto starts = rig.h.logs_with("pipeline worker starting");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].fields["topology"], "SingleMultiChannelDevice");
}

TEST(SingleInterfaceWorker, DeinterleavesEachChannelIntoItsOwnBands) {
    SingleRig rig(3);
    rig.tones[0] = Tone{1000.0, 0.5};
    rig.tones[1] = Tone{4000.0, 0.1};
    rig.tones[2] = Tone{250.0, 0.01};
    rig.start();
    for (int i = 0; i < 4; ++i) rig.hop();
    ASSERT_EQ(rig.got.sidecars.size(), 1u);
    const auto& pm = rig.got.sidecars[0].per_mic_bands;
    ASSERT_EQ(pm.size(), 3u * 31u);
    EXPECT_NEAR(band(pm, 0, 17), 67.99f, 0.05f);  // 1 kHz
    EXPECT_NEAR(band(pm, 1, 23), 20.0f * std::log10(0.1f) + 74.01f, 0.05f);  // 4 kHz
    EXPECT_NEAR(band(pm, 2, 11), 20.0f * std::log10(0.01f) + 74.01f, 0.05f);  // 250 Hz
    EXPECT_LT(band(pm, 0, 23), 20.0f);
    EXPECT_LT(band(pm, 1, 17), 20.0f);
    // The raw excerpt is channel 0's newest 128 samples.
    Tone ref{1000.0, 0.5};
    auto all = ref.next(4 * 4096);
    for (std::size_t i = 0; i < RAW_FRAME_SAMPLES; ++i) {
        EXPECT_EQ(rig.got.raw[0].samples[i], all[all.size() - RAW_FRAME_SAMPLES + i]);
    }
    EXPECT_EQ(rig.got.sidecars[0].transient.peak_dbfs.size(), 3u);
    EXPECT_NEAR(rig.got.sidecars[0].transient.peak_dbfs[0], -6.02f, 0.01f);
}

TEST(SingleInterfaceWorker, StallOfTheInterfaceDropsHistoriesUntilFourNewHops) {
    SingleRig rig(2);
    rig.start();
    for (int i = 0; i < 5; ++i) rig.hop();
    ASSERT_EQ(rig.got.raw.size(), 2u);
    rig.idle(600ms);
    EXPECT_EQ(rig.h.logs_with("the multi-channel interface stopped delivering samples").size(), 1u);
    EXPECT_EQ(rig.s.statuses[0]->state.load(), kSlotAbsent);
    EXPECT_EQ(rig.s.statuses[1]->state.load(), kSlotAbsent);
    rig.got = {};
    for (int i = 0; i < 3; ++i) rig.hop();
    EXPECT_EQ(rig.h.logs_with("the multi-channel interface is delivering samples again").size(), 1u);
    EXPECT_EQ(rig.s.statuses[1]->state.load(), kSlotLive);
    EXPECT_TRUE(rig.got.raw.empty());
    rig.hop();
    ASSERT_EQ(rig.got.raw.size(), 1u);
    EXPECT_EQ(rig.got.raw[0].seq, 2u);
}

TEST(SingleInterfaceWorker, InterfaceThatNeverDeliversIsAbsentAfterHalfASecond) {
    SingleRig rig(2);
    rig.start();
    rig.idle(490ms);
    EXPECT_EQ(rig.s.statuses[0]->state.load(), kSlotStarting);
    EXPECT_TRUE(rig.h.logs_with("the multi-channel interface stopped delivering samples").empty());
    rig.idle(1000ms);
    EXPECT_EQ(rig.h.logs_with("the multi-channel interface stopped delivering samples").size(), 1u);
    EXPECT_EQ(rig.s.statuses[0]->state.load(), kSlotAbsent);
    EXPECT_EQ(rig.s.statuses[1]->state.load(), kSlotAbsent);
    EXPECT_TRUE(rig.got.raw.empty());
    EXPECT_TRUE(rig.got.sidecars.empty());
}

TEST(SingleInterfaceWorker, StopsWithinOnePassAndRefusesAnEmptyReaderList) {
    Harness h;
    auto s = make_setup(2, CaptureTopology::SingleMultiChannelDevice);
    auto [tx, rx] = util::make_broadcast<PipelineMessage>(BROADCAST_CAPACITY);
    auto stop = std::make_shared<std::atomic<bool>>(true);
    EXPECT_TRUE(run_single_multichannel_worker(std::move(s.consumers), s.config, h.epoch, tx, stop, h.env()).ok());
    EXPECT_EQ(h.logs_with("pipeline shutdown signalled; exiting SingleMultiChannel worker").size(), 1u);

    auto st = run_single_multichannel_worker({}, s.config, h.epoch, tx, stop, h.env());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "no consumer provided to single-multi-channel worker");
}

// ---------------------------------------------------------------------------

TEST(SidecarArrival, CountsWholeFramesPerCell) {
    EXPECT_FALSE(build_sidecar_arrival(3, {}).has_value());
    auto cell = std::make_shared<TimingCell>(4);
    cell->delivered = 10;
    cell->drop_callbacks = 2;
    auto a = build_sidecar_arrival(7, {cell, std::make_shared<TimingCell>(1)});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->sample_counter, (std::vector<std::uint64_t>{2, 0}));
    EXPECT_EQ(a->overflow_events, (std::vector<std::uint32_t>{2, 0}));
    EXPECT_EQ(a->channel_arrival_ns.size(), 2u);
    EXPECT_FALSE(a->channel_arrival_ns[0].has_value());
    EXPECT_EQ(a->method, "substrate-only");
    EXPECT_EQ(a->seq, 7u);
}

TEST(SpawnPipeline, RefusesBadConfigurationsInOrder) {
    struct Case {
        const char* name;
        std::size_t n;
        CaptureTopology topology;
        std::size_t cal_len;
        std::size_t sel_n;
        std::size_t consumers;
        std::string error;
    } cases[] = {
        {"too many channels", 19, CaptureTopology::MultiDevice, 19, 19, 19, "n_channels exceeds MAX_CHANNELS"},
        {"no channels", 0, CaptureTopology::MultiDevice, 0, 0, 0, "n_channels must be at least 1"},
        {"short cal tables", 18, CaptureTopology::MultiDevice, 17, 18, 18, "cal_tables length 17 ≠ n_channels 18"},
        {"cal length before consumers", 4, CaptureTopology::MultiDevice, 3, 4, 3, "cal_tables length 3 ≠ n_channels 4"},
        {"selection size", 4, CaptureTopology::MultiDevice, 4, 3, 4, "mic_selection sized for 3 mics ≠ n_channels 4"},
        {"multi consumers", 4, CaptureTopology::MultiDevice, 4, 4, 3, "MultiDevice mode requires 4 consumers; got 3"},
        {"single consumers", 2, CaptureTopology::SingleMultiChannelDevice, 2, 2, 2,
         "SingleMultiChannelDevice mode requires exactly 1 (interleaved) consumer; got 2"},
    };
    for (const auto& c : cases) {
        PipelineConfig config;
        config.n_channels = static_cast<std::uint8_t>(c.n);
        config.topology = c.topology;
        config.cal_tables = std::make_shared<CalTables>();
        config.cal_tables->tables.resize(c.cal_len);
        config.mic_selection = new_mic_selection(c.sel_n);
        std::vector<RingConsumer> consumers;
        for (std::size_t i = 0; i < c.consumers; ++i) consumers.push_back(make_sample_ring(16).consumer);
        auto r = spawn_pipeline(std::move(consumers), config, MonoTime{});
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        EXPECT_EQ(r.error().chain().size(), 1u) << c.name;
        std::unique_lock lock(config.cal_tables->mutex, std::try_to_lock);
        EXPECT_TRUE(lock.owns_lock()) << c.name;
    }
}

TEST(SpawnPipeline, RunsOnANamedThreadUntilStoppedAndThenCloses) {
    Harness h;
    auto s = make_setup(2, CaptureTopology::MultiDevice);
    struct Seen {
        std::mutex mu;
        std::string thread;
        unsigned csr = 0;
        bool exited = false;
    };
    auto seen = std::make_shared<Seen>();
    PipelineEnv env{
        [] { return platform::MonoClock::now(); },
        [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
        [seen](logging::Level, std::string_view msg, std::initializer_list<logging::Field>) {
            std::lock_guard lock(seen->mu);
            if (msg == "pipeline worker starting") {
                seen->thread = platform::current_thread_name();
#if defined(__x86_64__) || defined(__i386__)
                seen->csr = _mm_getcsr();
#endif
            }
            if (msg == "pipeline worker exited cleanly") seen->exited = true;
        },
    };
    auto handle = spawn_pipeline(std::move(s.consumers), s.config, platform::MonoClock::now(), env);
    ASSERT_TRUE(handle.ok());
    auto rx = handle->sender.subscribe();
    stop_pipeline(std::move(*handle));
    // Nobody else holds a sender: once the worker has returned the channel closes.
    for (;;) {
        auto r = rx.recv_for(std::chrono::seconds(30));
        ASSERT_NE(r.status, RecvStatus::Empty) << "the worker did not stop";
        if (r.status == RecvStatus::Closed) break;
    }
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->thread, "cvsb-pipeline");
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(seen->csr & 0x8040u, 0x8040u) << "flush-to-zero and denormals-are-zero";
#endif
}

}  // namespace
}  // namespace cvsb::audio
