#include "analysis/single_interface_worker.hpp"

#include <gtest/gtest.h>

#include "analysis/iec61260.hpp"

#include "support/pipeline_harness.hpp"

namespace cvsb::analysis {
namespace {

using namespace pipeline_test;

struct SingleRig {
    Harness h;
    Setup s;
    std::size_t n;
    std::unique_ptr<SingleInterfaceWorker> worker;
    PipelineReceiver rx;
    std::vector<Tone> tones;
    Drained got;

    explicit SingleRig(std::size_t channels)
        : s(make_setup(channels, capture::CaptureTopology::SingleMultiChannelDevice)), n(channels), tones(channels) {}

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
    // The sidecar keeps its own 100 ms clock: after the first (341 ms) one for each
    // deadline up to 1000 ms, each sent with the first hop past it.
    EXPECT_EQ(rig.got.sidecars.size(), 8u);
    EXPECT_EQ(rig.got.sidecars.back().seq, 7u);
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
    EXPECT_EQ(rig.s.statuses[0]->state.load(), capture::kSlotAbsent);
    EXPECT_EQ(rig.s.statuses[1]->state.load(), capture::kSlotAbsent);
    rig.got = {};
    for (int i = 0; i < 3; ++i) rig.hop();
    EXPECT_EQ(rig.h.logs_with("the multi-channel interface is delivering samples again").size(), 1u);
    EXPECT_EQ(rig.s.statuses[1]->state.load(), capture::kSlotLive);
    EXPECT_TRUE(rig.got.raw.empty());
    rig.hop();
    ASSERT_EQ(rig.got.raw.size(), 1u);
    EXPECT_EQ(rig.got.raw[0].seq, 2u);
}

// The half second counts from the worker's start, however long after the
// capture epoch that was (the opens of a slow server).
TEST(SingleInterfaceWorker, InterfaceThatNeverDeliversIsAbsentHalfASecondAfterTheStart) {
    for (auto opens : {0ms, 1500ms}) {
        SCOPED_TRACE(opens.count());
        SingleRig rig(2);
        rig.h.advance(opens);
        rig.start();
        rig.idle(490ms);
        EXPECT_EQ(rig.s.statuses[0]->state.load(), capture::kSlotStarting);
        EXPECT_TRUE(rig.h.logs_with("the multi-channel interface stopped delivering samples").empty());
        rig.idle(1000ms);
        EXPECT_EQ(rig.h.logs_with("the multi-channel interface stopped delivering samples").size(), 1u);
        EXPECT_EQ(rig.s.statuses[0]->state.load(), capture::kSlotAbsent);
        EXPECT_EQ(rig.s.statuses[1]->state.load(), capture::kSlotAbsent);
        EXPECT_TRUE(rig.got.raw.empty());
        EXPECT_TRUE(rig.got.sidecars.empty());
    }
}

TEST(SingleInterfaceWorker, SilentChannelIsReportedFiveSecondsAfterItsFirstQuietRead) {
    SingleRig rig(2);
    rig.tones[1].amp = 0.0;
    rig.start();
    // The first read is at 10.7 ms: 5 s later is within the 59th hop (4.95 to
    // 5.03 s), not a hop later.
    for (int i = 0; i < 58; ++i) rig.hop();
    EXPECT_TRUE(rig.h.logs_with(kSilentMessage).empty());
    EXPECT_FALSE(rig.s.statuses[1]->silent.load());
    rig.hop();
    auto silent = rig.h.logs_with(kSilentMessage);
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0].level, logging::Level::Warn);
    EXPECT_EQ(silent[0].fields["channel"], "1");
    EXPECT_TRUE(rig.s.statuses[1]->silent.load());
    EXPECT_FALSE(rig.s.statuses[0]->silent.load());
    // The meters read it as silence too.
    ASSERT_FALSE(rig.got.sidecars.empty());
    EXPECT_EQ(rig.got.sidecars.back().transient.peak_dbfs[1], -120.0f);

    rig.tones[1].amp = 0.1;
    rig.hop();
    auto again = rig.h.logs_with(kSignalAgainMessage);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].fields["channel"], "1");
    EXPECT_FALSE(rig.s.statuses[1]->silent.load());
}

TEST(SingleInterfaceWorker, SilentChannelThatStallsCarriesSignalAgainOnTheSamePass) {
    SingleRig rig(2);
    rig.tones[1].amp = 0.0;
    rig.start();
    for (int i = 0; i < 62; ++i) rig.hop();
    ASSERT_TRUE(rig.s.statuses[1]->silent.load());
    rig.idle(600ms);
    ASSERT_EQ(rig.h.logs_with("the multi-channel interface stopped delivering samples").size(), 1u);
    auto again = rig.h.logs_with(kSignalAgainMessage);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].fields["channel"], "1");
    EXPECT_FALSE(rig.s.statuses[1]->silent.load());
    EXPECT_EQ(rig.s.statuses[1]->state.load(), capture::kSlotAbsent);
}

TEST(SingleInterfaceWorker, StopsWithinOnePassAndRefusesAnEmptyReaderList) {
    Harness h;
    auto s = make_setup(2, capture::CaptureTopology::SingleMultiChannelDevice);
    auto [tx, rx] = util::make_broadcast<PipelineMessage>(BROADCAST_CAPACITY);
    auto stop = std::make_shared<PipelineStopSignal>();
    stop->request();
    EXPECT_TRUE(run_single_multichannel_worker(std::move(s.consumers), s.config, h.epoch, tx, stop, h.env()).ok());
    EXPECT_EQ(h.logs_with("pipeline shutdown signalled; exiting SingleMultiChannel worker").size(), 1u);

    auto st = run_single_multichannel_worker({}, s.config, h.epoch, tx, stop, h.env());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "no consumer provided to single-multi-channel worker");
}

}  // namespace
}  // namespace cvsb::analysis
