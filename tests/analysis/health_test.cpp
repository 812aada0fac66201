/*
 * Checks per-channel health tracking. The meters turn sample blocks into peak, crest, short-term
 * RMS and clip and pop counts, and a snapshot ends the current span. The stall detector flags a
 * channel 500 ms after its last delivery, and the silence detector flags one after 5 s of quiet.
 * publish_health copies both into shared SlotStatus atoms. ChannelDetectors ties these together in
 * the order a worker calls them per pass: delivered and measure per block, update_stall, reset on
 * stall, then end_pass to log and publish.
 */
#include "analysis/health.hpp"

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cvsb::analysis {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Samples at ±0.998 or above in magnitude are clip level, and runs continue across blocks and
// signs. A run of three or more is one clip event, counted even when it ends the input. A run of
// one or two followed by a pop-level sample (0.95 or 0.92) is a pop. Followed by a low sample
// (0.5), it is neither.
TEST(ChannelMeters, ClipAndPopRuns) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> blocks;  // fed one after another to channel 0
        std::uint32_t clips, pops;
    } cases[] = {
        {"long run then low", {{0.998f, 0.998f, 0.998f, 0.998f, 0.5f}}, 1, 0},
        {"one then pop level", {{0.998f, 0.95f}}, 0, 1},
        {"two then pop level", {{0.998f, 0.998f, 0.95f}}, 0, 1},
        {"one then low", {{0.998f, 0.5f}}, 0, 0},
        {"three then pop level", {{0.998f, 0.998f, 0.998f, 0.95f}}, 1, 0},
        {"run across blocks", {{0.1f, 0.999f, -0.999f}, {0.92f}}, 0, 1},
        {"two separate clips", {{1, 1, 1, 0, 1, 1, 1}}, 2, 0},
    };
    for (const auto& c : cases) {
        // Fresh meters per case, so counts from one case cannot carry into the next.
        auto m = new_channel_meters(2);
        for (const auto& b : c.blocks) accumulate_channel_meters(m, 0, b);
        auto s = take_meter_snapshot(m, 2);
        EXPECT_EQ(s.clip_events, c.clips) << c.name;
        EXPECT_EQ(s.pop_events, c.pops) << c.name;
        // The per-channel clip flag is 1 when any clip event was seen on that channel; untouched
        // channel 1 stays 0.
        EXPECT_EQ(s.clip[0], c.clips > 0 ? 1 : 0) << c.name;
        EXPECT_EQ(s.clip[1], 0) << c.name;
    }
}

// The run state survives a snapshot. Two clip-level samples before it plus one after make a
// three-sample run, which counts in the second span.
TEST(ChannelMeters, RunStartedBeforeASnapshotCountsInTheNewSpan) {
    auto m = new_channel_meters(1);
    std::vector<float> two{0.999f, 0.999f};
    std::vector<float> third{0.999f};
    accumulate_channel_meters(m, 0, two);
    auto first = take_meter_snapshot(m, 1);
    EXPECT_EQ(first.clip_events, 0u);
    accumulate_channel_meters(m, 0, third);
    auto second = take_meter_snapshot(m, 1);
    EXPECT_EQ(second.clip_events, 1u);
    EXPECT_EQ(second.clip[0], 1);
}

// A 0.5 sine peaks at 0.5, which is −6.02 dBFS, and its RMS is 0.5/√2, which is −9.03 dBFS. Crest
// is the difference between the two, 3.01 dB. Silence reads the −120 dB floor with crest 0.
TEST(ChannelMeters, LevelsOfSineAndSilence) {
    auto m = new_channel_meters(2);
    std::vector<float> sine(48000), zeros(48000, 0.0f);
    for (std::size_t i = 0; i < sine.size(); ++i) {
        sine[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0));
    }
    // accumulate_channel_meters returns the block's peak absolute value. For a channel index past
    // n it does nothing and returns 0.
    EXPECT_FLOAT_EQ(accumulate_channel_meters(m, 0, sine), 0.5f);
    EXPECT_EQ(accumulate_channel_meters(m, 1, zeros), 0.0f);
    EXPECT_EQ(accumulate_channel_meters(m, 5, sine), 0.0f);  // beyond n: ignored
    auto s = take_meter_snapshot(m, 2);
    EXPECT_NEAR(s.peak_dbfs[0], -6.02f, 0.01f);
    EXPECT_NEAR(s.crest_db[0], 3.01f, 0.01f);
    EXPECT_NEAR(s.st_rms_dbfs[0], -9.03f, 0.01f);
    EXPECT_EQ(s.peak_dbfs[1], -120.0f);
    EXPECT_EQ(s.crest_db[1], 0.0f);
    EXPECT_EQ(s.st_rms_dbfs[1], -120.0f);
    EXPECT_EQ(s.clip_events + s.pop_events, 0u);

    // The span was reset; fewer than 480 new samples complete no short-term block
    // on their own, but the block in progress carries over the snapshot.
    std::vector<float> few(100, 0.5f);
    accumulate_channel_meters(m, 0, few);
    auto next = take_meter_snapshot(m, 2);
    // A short-term block is 480 samples, 10 ms at 48 kHz. After 100 samples none has completed, so
    // short-term RMS reads the floor, while the peak already reflects the new samples.
    EXPECT_EQ(next.st_rms_dbfs[0], -120.0f);
    EXPECT_NEAR(next.peak_dbfs[0], -6.02f, 0.01f);
    std::vector<float> rest(380, 0.5f);
    accumulate_channel_meters(m, 0, rest);
    // 100 + 380 completes the 480-sample block of constant 0.5, whose RMS is 0.5, or −6.02 dBFS.
    EXPECT_NEAR(take_meter_snapshot(m, 2).st_rms_dbfs[0], -6.02f, 0.01f);

    // A tiny peak has no lower bound.
    std::vector<float> tiny{1e-7f};
    accumulate_channel_meters(m, 0, tiny);
    // 20·log10(1e-7) = −140 dB: unlike RMS, the peak is not clamped at −120.
    EXPECT_NEAR(take_meter_snapshot(m, 1).peak_dbfs[0], -140.0f, 0.01f);
}

TEST(HealthDetectors, StallAfterHalfASecondAndBackOnDelivery) {
    // Two channels, with channel 1 marked as a hole before the first update.
    auto d = new_stall_detector(2);
    d.hole[1] = 1;
    auto at = [](int ms) { return EpochTime(milliseconds(ms)); };

    // A hole is reported stalled on the first update. Each later call returns only channels whose
    // state changed.
    auto t = update_stall_detector(d, at(0));
    ASSERT_EQ(t.size(), 1u);  // the hole is stalled at once
    EXPECT_EQ(t[0].channel, 1u);
    EXPECT_TRUE(t[0].state);

    note_delivery(d, 0, at(100));
    // Delivery at 100 ms: at 599 ms only 499 ms have passed, and at 600 ms the 500 ms limit is
    // reached, so the channel stalls.
    EXPECT_TRUE(update_stall_detector(d, at(599)).empty());
    t = update_stall_detector(d, at(600));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].channel, 0u);
    EXPECT_TRUE(t[0].state);
    EXPECT_TRUE(update_stall_detector(d, at(5000)).empty());

    note_delivery(d, 0, at(5000));
    note_delivery(d, 1, at(5000));
    // A delivery clears the stall. Both channels report state false in one update, channel order
    // preserved.
    t = update_stall_detector(d, at(5000));
    ASSERT_EQ(t.size(), 2u);
    EXPECT_FALSE(t[0].state);
    EXPECT_FALSE(t[1].state);

    // A last_seen later than now counts as no time passed.
    note_delivery(d, 0, at(9000));
    // Elapsed time from a future last_seen is taken as zero, so no stall fires.
    EXPECT_TRUE(update_stall_detector(d, at(5001)).empty());
}

TEST(HealthDetectors, SilenceAfterFiveQuietSecondsClearedByOneLoudBlock) {
    auto d = new_silence_detector(1);
    auto at = [](int ms) { return EpochTime(milliseconds(ms)); };
    // A level of 1e-6 or 0 counts as quiet. The quiet period starts at the first quiet note (1000
    // ms), and later quiet notes do not move it.
    note_quiet(d, 0, 1e-6f, at(1000));
    note_quiet(d, 0, 0.0f, at(3000));  // keeps the first quiet time
    EXPECT_TRUE(update_silence_detector(d, at(5999)).empty());
    // 5 s after 1000 ms, at 6000 ms, the channel turns silent, while 5999 ms does not.
    auto t = update_silence_detector(d, at(6000));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(t[0].state);
    // 2e-6 counts as loud, and one loud note ends the silence on the next update.
    note_quiet(d, 0, 2e-6f, at(6100));
    t = update_silence_detector(d, at(6100));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_FALSE(t[0].state);
}

TEST(HealthDetectors, PublishedStateFollowsStallHoleAndDelivery) {
    std::vector<std::shared_ptr<capture::SlotStatus>> statuses;
    for (int i = 0; i < 4; ++i) statuses.push_back(std::make_shared<capture::SlotStatus>());
    auto stall = new_stall_detector(4);
    auto silence = new_silence_detector(4);
    stall.stalled[0] = 1;  // stalled
    stall.ever_delivered[1] = 1;  // live
    stall.hole[2] = 1;     // hole that never delivered
    silence.silent[1] = 1;
    // The cases below show the mapping: stalled gives Absent, delivered and not stalled gives
    // Live, a hole gives Absent, and untouched gives Starting. The silent flag is copied from the
    // silence detector.
    publish_health(statuses, stall, silence, 4);
    EXPECT_EQ(statuses[0]->state.load(), capture::kSlotAbsent);
    EXPECT_EQ(statuses[1]->state.load(), capture::kSlotLive);
    EXPECT_EQ(statuses[2]->state.load(), capture::kSlotAbsent);
    EXPECT_EQ(statuses[3]->state.load(), capture::kSlotStarting);
    EXPECT_TRUE(statuses[1]->silent.load());
    EXPECT_FALSE(statuses[0]->silent.load());
}

// The set as a worker drives it: an empty block changes nothing, a hole starts
// stalled without a transition, and a silent channel that stalls and is reset
// turns not silent in the same pass.
TEST(ChannelDetectors, PassesAsAWorkerMakesThem) {
    std::vector<std::shared_ptr<capture::SlotStatus>> statuses;
    for (int i = 0; i < 3; ++i) statuses.push_back(std::make_shared<capture::SlotStatus>());
    std::vector<std::string> logged;
    // Records only the message text, so the pass-level logs can be compared by equality.
    const PipelineLog log = [&](logging::Level, std::string_view message, std::initializer_list<logging::Field>) {
        logged.emplace_back(message);
    };
    auto at = [](int ms) { return EpochTime(milliseconds(ms)); };
    const std::vector<float> quiet{0.0f, 1e-7f}, loud{0.5f, -0.25f};

    ChannelDetectors d(3, at(0));
    d.mark_hole(2);
    // Marking a hole makes the channel stalled at once, so the first update has no transition to
    // report.
    EXPECT_TRUE(d.update_stall(at(0)).empty());
    d.delivered(0, at(0));
    // measure returns the block's peak absolute value, which is 1e-7 for the quiet block. An empty
    // block returns 0.
    EXPECT_EQ(d.measure(0, quiet, at(0)), 1e-7f);
    d.delivered(1, at(0));
    EXPECT_EQ(d.measure(1, loud, at(0)), 0.5f);
    EXPECT_EQ(d.measure(1, {}, at(0)), 0.0f);
    d.end_pass(at(0), log, statuses);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(statuses[0]->state.load(), capture::kSlotLive);
    EXPECT_EQ(statuses[2]->state.load(), capture::kSlotAbsent);
    EXPECT_TRUE(d.stalled(2));
    EXPECT_FALSE(d.ever_delivered(2));
    // A channel index past the detector's size reads as never delivered.
    EXPECT_FALSE(d.ever_delivered(7));

    for (std::size_t ch : {0u, 1u}) d.delivered(ch, at(5000));
    d.measure(0, quiet, at(5000));
    d.measure(1, loud, at(5000));
    EXPECT_TRUE(d.update_stall(at(5000)).empty());
    // Channel 0 has been quiet since 0 ms, so at 5000 ms it turns silent. end_pass logs
    // kSilentMessage once and sets the published silent flag.
    d.end_pass(at(5000), log, statuses);
    EXPECT_EQ(logged, std::vector<std::string>{std::string(kSilentMessage)});
    EXPECT_TRUE(statuses[0]->silent.load());

    logged.clear();
    // 500 ms after both deliveries at 5000 ms, channels 0 and 1 stall together, and each stalled
    // channel is reset before the pass ends.
    const auto& stalled = d.update_stall(at(5500));
    ASSERT_EQ(stalled.size(), 2u);
    for (const auto& t : stalled) {
        EXPECT_TRUE(t.state);
        d.reset(t.channel);
    }
    d.end_pass(at(5500), log, statuses);
    // Resetting the silent, stalled channel makes it not silent in the same pass, which end_pass
    // logs as kSignalAgainMessage. The slot publishes as Absent, while ever_delivered stays true.
    EXPECT_EQ(logged, std::vector<std::string>{std::string(kSignalAgainMessage)});
    EXPECT_EQ(statuses[0]->state.load(), capture::kSlotAbsent);
    EXPECT_FALSE(statuses[0]->silent.load());
    EXPECT_TRUE(d.ever_delivered(0));
    // The meters kept what the blocks held.
    EXPECT_NEAR(take_meter_snapshot(d.meters(), 3).peak_dbfs[1], -6.02f, 0.01f);
}

}  // namespace
}  // namespace cvsb::analysis
