#include "analysis/multi_device_worker.hpp"

#include <gtest/gtest.h>

#include "analysis/hires.hpp"
#include "analysis/iec61260.hpp"

#include "support/pipeline_harness.hpp"

namespace cvsb::analysis {
namespace {

using namespace pipeline_test;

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

    explicit MultiRig(std::size_t n) : s(make_setup(n, capture::CaptureTopology::MultiDevice)), tones(n) {}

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
    EXPECT_EQ(rig.s.statuses[2]->state.load(), capture::kSlotLive);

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
    EXPECT_EQ(rig.s.statuses[2]->state.load(), capture::kSlotAbsent);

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
    EXPECT_EQ(rig.s.statuses[2]->state.load(), capture::kSlotLive);
}

// Opening many mics side by side can take longer than the stall threshold after
// the capture epoch; the streams have only just started when the worker does.
// Their silence counts from then: no warning at the first pass, which finds every
// ring still empty, while a slot that never delivers is still warned about half
// a second later.
TEST(MultiDeviceWorker, StallClockStartsWithTheWorkerNotTheCaptureEpoch) {
    MultiRig rig(3);
    rig.h.advance(1500ms);
    rig.start();
    rig.worker->turn();
    const std::string_view stalled = "channel stopped delivering samples — excluded from the array until it returns";
    EXPECT_TRUE(rig.h.logs_with(stalled).empty());

    rig.run_until(1990ms, {true, true, false});
    EXPECT_TRUE(rig.h.logs_with(stalled).empty());
    rig.run_until(2010ms, {true, true, false});
    auto warns = rig.h.logs_with(stalled);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].fields["channel"], "2");
    EXPECT_EQ(warns[0].fields["ever_delivered"], "false");
    EXPECT_TRUE(rig.h.logs_with("channel is delivering samples again").empty());
}

TEST(MultiDeviceWorker, EverySlotStalledGivesOneEmptySidecarPerTick) {
    MultiRig rig(2);
    store_channel_map(*rig.s.config.mic_selection);
    rig.start();
    rig.run_until(490ms, {false, false});
    EXPECT_EQ(rig.s.statuses[0]->state.load(), capture::kSlotStarting);
    EXPECT_TRUE(rig.got.sidecars.empty());
    rig.run_until(1500ms, {false, false});
    auto warns = rig.h.logs_with("channel stopped delivering samples — excluded from the array until it returns");
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0].fields["ever_delivered"], "false");
    EXPECT_EQ(warns[0].fields["error"], "None");
    EXPECT_EQ(rig.s.statuses[1]->state.load(), capture::kSlotAbsent);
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
    measure_only(*rig.s.config.mic_selection, {1});  // only slot 1 is measured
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

    measure_only(*rig.s.config.mic_selection, {2});  // only the stalled slot is measured now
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
    rig.s.statuses[1]->state = capture::kSlotAbsent;
    rig.start();
    rig.run_until(1000ms, {true, false});
    EXPECT_TRUE(rig.h.logs_with("channel stopped delivering samples — excluded from the array until it returns").empty());
    EXPECT_EQ(rig.s.statuses[1]->state.load(), capture::kSlotAbsent);
    rig.run_until(1100ms, {true, true});
    EXPECT_EQ(rig.h.logs_with("channel is delivering samples again").size(), 1u);
    EXPECT_EQ(rig.s.statuses[1]->state.load(), capture::kSlotLive);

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
    EXPECT_EQ(rig.s.statuses[1]->state.load(), capture::kSlotAbsent);
}

TEST(MultiDeviceWorker, CalibrationAndExclusionApplyFromTheNextAnalysis) {
    MultiRig rig(2);
    rig.start();
    rig.run_until(800ms, {true, true});
    ASSERT_FALSE(rig.got.sidecars.empty());
    const float before = rig.got.sidecars.back().per_mic_bands[17];
    rig.s.config.cal_tables->set(0, registry::GainTable{std::vector<float>(util::N_BINS, 2.0f), 0});
    auto excluded = new_excluded_channels(2);
    excluded->set(1, true);
    rig.s.config.mic_selection->attach_excluded_channels(excluded);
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

// The capture hands samples over once a period (20 ms): the worker wakes for its
// hops and its ticks, not to poll for samples, and its ticks keep their own clock.
TEST(MultiDeviceWorker, WakesForHopsAndTicksAndSendsTenSidecarsASecond) {
    MultiRig rig(3);
    rig.h.sh->sleep_advances = true;
    rig.start();
    const auto since = [&] { return rig.h.sh->now - rig.h.epoch; };
    auto next_batch = 20ms;
    std::size_t sidecars_at_1s = 0;
    int sleeps_at_1s = 0;
    bool marked = false;
    while (since() < 5s) {
        for (; next_batch <= since(); next_batch += 20ms) {
            for (std::size_t i = 0; i < 3; ++i) {
                auto block = rig.tones[i].next(960);
                rig.s.producers[i].push(block.data(), block.size());
            }
        }
        if (!marked && since() >= 1s) {
            marked = true;
            sidecars_at_1s = rig.got.sidecars.size();
            sleeps_at_1s = rig.h.sh->sleeps;
        }
        rig.worker->turn();
        drain(rig.rx, rig.got);
    }
    const std::size_t sidecars = rig.got.sidecars.size() - sidecars_at_1s;
    EXPECT_GE(sidecars, 39u);
    EXPECT_LE(sidecars, 41u);
    // 4 s of hops (47) and ticks (40), many together: a wake finds its samples
    // (polling for them took 30 wakes a second).
    const int wakes = rig.h.sh->sleeps - sleeps_at_1s;
    EXPECT_LE(wakes, 4 * 20) << "wakes a second: " << wakes / 4.0;
    EXPECT_GE(rig.got.raw.size(), 4u * 11);
}

TEST(MultiDeviceWorker, IdlePassesPauseWithinBoundsAndAStopEndsTheLoop) {
    // Pauses move the virtual clock: one slot delivers, one never does.
    MultiRig rig(2);
    rig.h.sh->sleep_advances = true;
    rig.start();
    for (int pass = 0; pass < 400; ++pass) {
        auto block = rig.tones[0].next(48);
        rig.s.producers[0].push(block.data(), block.size());
        rig.worker->turn();
        drain(rig.rx, rig.got);
    }
    ASSERT_FALSE(rig.h.sh->pauses.empty());
    for (auto d : rig.h.sh->pauses) {
        EXPECT_LE(d, IDLE_WAIT_MAX);
        EXPECT_GE(d, 1ms);  // never a busy loop
    }
    EXPECT_FALSE(rig.got.sidecars.empty());

    auto stop = std::make_shared<PipelineStopSignal>();
    stop->request();
    auto s = make_setup(1, capture::CaptureTopology::MultiDevice);
    auto [tx, rx] = util::make_broadcast<PipelineMessage>(BROADCAST_CAPACITY);
    run_multi_device_worker(std::move(s.consumers), s.config, rig.h.epoch, tx, stop, rig.h.env());
    EXPECT_EQ(rig.h.logs_with("pipeline shutdown signalled; exiting MultiDevice worker").size(), 1u);
}

}  // namespace
}  // namespace cvsb::analysis
