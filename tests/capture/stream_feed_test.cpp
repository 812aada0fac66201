/*
 * Checks the capture feed end to end against a fake audio host. start_capture returns a handle
 * whose slots each own a ring consumer, a timing cell and status cells. The tests drive the stream
 * callback through the host's deliver, advance and fail_stream calls, then read back the ring
 * contents and the counters. Cases cover keeping the first N channels of wider frames, a one-mic
 * stream that picks and locks onto its loudest input, arrival time derived from capture
 * timestamps, counting drops when the ring is full, and how a stream error reaches every slot's
 * status.
 */
#include "capture/stream_feed.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "support/capture_fixture.hpp"

namespace cvsb::capture {
namespace {

using namespace capture_test;

// A 6-channel device under a 4-channel interface config: the stream still opens 6 wide, and the
// callback keeps channels 0 to 3 of each frame, interleaved 4 per frame in one ring.
TEST(InterfaceCapture, KeepsTheFirstNChannelsOfWiderFrames) {
    FakeAudioHost host;
    host.set_default_device(host.add_device(fake_mic("Interface", 6)));
    auto r = start_capture(host, interface_config(4));
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    auto& h = *r;

    ASSERT_EQ(h.slots.size(), 1u);
    EXPECT_TRUE(h.open_failures.empty());
    EXPECT_EQ(host.streams().at(0).settings.channels, 6);
    EXPECT_EQ(h.slots[0].device_channels, 4);
    ASSERT_EQ(h.channels->size(), 4u);
    for (std::uint16_t i = 0; i < 4; ++i) {
        EXPECT_EQ(h.channels->at(i), (ChannelDescriptor{"Interface#ch" + std::to_string(i), std::nullopt, "Interface",
                                                         std::nullopt, std::nullopt, i, static_cast<std::uint8_t>(i)}));
        const auto& st = *h.slot_statuses->at(i);
        EXPECT_EQ(st.channels, 4);
        EXPECT_EQ(st.selected, i);
        EXPECT_TRUE(st.locked);
        EXPECT_EQ(st.state, kSlotStarting);
        // All four channels point at the single slot's timing cell, so per-channel timing is
        // per-stream timing.
        EXPECT_EQ(h.timing_cells->at(i), h.slots[0].timing);
    }
    EXPECT_EQ(h.slots[0].status, h.slot_statuses->at(0));
    EXPECT_EQ(h.slots[0].timing->channels, 4);

    auto consumers = take_slot_ring_consumers(h.slots);
    ASSERT_EQ(consumers.size(), 1u);
    // 96000 samples here is 24000 frames of 4 channels; the one-channel ring in
    // FullRingCountsTheLostSamples holds 24000 samples.
    EXPECT_EQ(consumers[0].capacity(), 96000u);
    // Consumers are moved out of the slots, so a second take finds none.
    EXPECT_TRUE(take_slot_ring_consumers(h.slots).empty());

    auto block = ramp_block(480, 6);
    ASSERT_TRUE(host.deliver(0, block));
    auto got = drain(consumers[0]);
    // 480 frames times the 4 kept channels gives 1920 samples; delivered counts samples written to
    // the ring, not the 2880 that arrived.
    ASSERT_EQ(got.size(), 1920u);
    bool frames_ok = true;
    for (std::size_t f = 0; f < 480; ++f)
        for (std::size_t c = 0; c < 4; ++c) frames_ok &= got[f * 4 + c] == block[f * 6 + c];
    EXPECT_TRUE(frames_ok);
    EXPECT_EQ(h.slots[0].timing->delivered, 1920u);
}

TEST(InterfaceCapture, FullRingDropsTheRestOfTheBlock) {
    FakeAudioHost host;
    host.set_default_device(host.add_device(fake_mic("Quad", 4)));
    auto r = start_capture(host, interface_config(4));
    ASSERT_TRUE(r.ok());
    auto& cell = *r->slots[0].timing;
    auto big = ramp_block(23990, 4);  // 95960 of 96000 samples
    host.deliver(0, big);
    EXPECT_EQ(cell.dropped, 0u);
    // Each frame is 4 samples, so 480 frames make 1920 samples. Only 40 fit, which is 10 whole
    // frames, so 1920 - 40 = 1880 are dropped in one callback, and no frame is split.
    host.deliver(0, ramp_block(480, 4));  // room for 40 samples = 10 frames
    EXPECT_EQ(cell.delivered, 96000u);
    EXPECT_EQ(cell.dropped, 1880u);
    EXPECT_EQ(cell.drop_callbacks, 1u);
    EXPECT_EQ(cell.partial_drops, 0u);
    // A consumer that takes 2 samples leaves room for half a frame: a partial drop.
    float two[2];
    r->slots[0].consumer->pop(two, 2);
    // One 4-sample frame meets 2 free samples: dropped rises by only 2, so half the frame went in
    // and the split is counted as a partial drop.
    host.deliver(0, ramp_block(1, 4));
    EXPECT_EQ(cell.dropped, 1882u);
    EXPECT_EQ(cell.partial_drops, 1u);
    EXPECT_EQ(cell.drop_callbacks, 2u);
}

TEST(InterfaceCapture, RunTimeErrorStoresNoTextButMarksEveryChannelFailed) {
    FakeAudioHost host;
    host.set_default_device(host.add_device(fake_mic("Box", 2)));
    auto r = start_capture(host, interface_config(2));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(host.fail_stream(0, "source unplugged"));
    for (const auto& st : *r->slot_statuses) {
        EXPECT_EQ(read_last_error_text(*st), std::nullopt);
        EXPECT_TRUE(st->stream_failed);
    }
}

// The first block sets the base from host time and takes its capture timestamp as the anchor.
// After that, arrival is base + (capture - anchor), whatever the callback time is. A capture time
// before the anchor counts as a regression and leaves arrival unchanged. Its samples still reach
// the ring: 3 blocks of 480 give 1440.
TEST(CaptureTiming, ArrivalFollowsCaptureTimestampsFromTheFirstBlock) {
    FakeAudioHost host;
    host.add_device(fake_mic("Mic"));
    auto r = start_capture(host, multi(1));
    ASSERT_TRUE(r.ok());
    auto& cell = *r->slots[0].timing;
    // -1 means no block has arrived yet.
    EXPECT_EQ(cell.arrival_ns, -1);

    const auto t0 = host.now();
    host.advance(3ms);
    std::vector<float> block(480, 0.25f);
    host.deliver(0, block, t0 - 7ms);  // capture time says nothing about the base
    EXPECT_EQ(cell.arrival_ns, 3'000'000);
    host.advance(50ms);
    host.deliver(0, block, t0 - 7ms + 10ms);
    EXPECT_EQ(cell.arrival_ns, 13'000'000);  // base + (capture - anchor), not the callback time
    host.deliver(0, block, t0 - 8ms);         // before the anchor
    EXPECT_EQ(cell.ts_regressions, 1u);
    EXPECT_EQ(cell.arrival_ns, 13'000'000);
    EXPECT_EQ(cell.delivered, 1440u);

    // A stream anchored at the clock's origin that then reports its far end:
    // base + (capture - anchor) is past the signed range and saturates, never wraps.
    MicFixture far(1);
    // Base is 3 ms and the anchor is the clock's zero, so the far capture gives 3 ms + max, which
    // is beyond int64.
    far.host.advance(3ms);
    far.host.deliver(0, block, platform::MonoTime{});
    far.host.deliver(0, block, platform::MonoTime::max());
    EXPECT_EQ(far.cell().arrival_ns, std::numeric_limits<std::int64_t>::max());
}

// Input 1 carries the tone, so it is selected from the first block and only its samples reach the
// ring. The lock flag turns on at block 50 and stays on.
TEST(OneMicStream, LocksOnTheLoudInputAtTheFiftiethBlock) {
    MicFixture m(2);
    EXPECT_EQ(m.handle->slots[0].device_channels, 2);
    EXPECT_EQ(m.pick(), "ch 0 of 2 (still listening)");
    for (int b = 1; b <= 60; ++b) {
        auto block = sine_block(480, 2, 1, 0.1, (b - 1) * 480);  // -20 dBFS on input 1
        m.host.deliver(0, block);
        EXPECT_EQ(drain(m.ring()), every(block, 1, 2)) << "block " << b;
        EXPECT_EQ(m.status().selected, 1) << "block " << b;
        EXPECT_EQ(m.status().locked.load(), b >= 50) << "block " << b;
    }
    EXPECT_EQ(m.pick(), "ch 1 of 2 (locked on signal)");
}

TEST(OneMicStream, SilentInputsKeepListening) {
    MicFixture m(2);
    std::vector<float> quiet(960, 0.0f);
    // Silence never locks, so the status keeps its initial pick of channel 0.
    for (int b = 0; b < 200; ++b) m.host.deliver(0, quiet);  // four windows
    EXPECT_EQ(m.pick(), "ch 0 of 2 (still listening)");
}

// A one-channel device passes every sample through, reports "mono" and never locks.
TEST(OneMicStream, MonoBlocksGoInWhole) {
    MicFixture m(1);
    auto block = ramp_block(480, 1);
    m.host.deliver(0, block);
    EXPECT_EQ(drain(m.ring()), block);
    EXPECT_EQ(m.pick(), "mono");
    EXPECT_EQ(m.status().selected, 0);
    EXPECT_FALSE(m.status().locked);
    EXPECT_EQ(m.cell().channels, 1);
}

TEST(OneMicStream, FullRingCountsTheLostSamples) {
    MicFixture m(2);
    m.host.deliver(0, std::vector<float>(2 * 23900, 0.0f));
    EXPECT_EQ(m.cell().delivered, 23900u);
    // 23900 stereo frames put 23900 samples of the picked channel into a 24000-sample ring. The
    // next 480 frames find room for 100, so 380 are dropped.
    m.host.deliver(0, std::vector<float>(960, 0.0f));  // 480 frames, room for 100
    EXPECT_EQ(m.cell().delivered, 24000u);
    EXPECT_EQ(m.cell().dropped, 380u);
    EXPECT_EQ(m.cell().drop_callbacks, 1u);
    EXPECT_EQ(m.cell().partial_drops, 0u);
}

TEST(OneMicStream, IncompleteLastFrameStillFeedsTheSelectedInput) {
    MicFixture m(3);
    // Loudness picks input 0, and the trailing lone sample 5 sits at input 0's position, so it is
    // passed on as well.
    std::vector<float> block = {9, 1, 2, 9, 3, 4, 5};  // two frames and one sample; input 0 loudest
    m.host.deliver(0, block);
    EXPECT_EQ(drain(m.ring()), (std::vector<float>{9, 9, 5}));
}

TEST(OneMicStream, StreamErrorsBecomeTheLastErrorTextAndMarkTheStreamFailed) {
    MicFixture m(1);
    EXPECT_EQ(read_last_error_text(m.status()), std::nullopt);
    EXPECT_FALSE(m.status().stream_failed);
    m.host.fail_stream(0, "source vanished");
    EXPECT_EQ(read_last_error_text(m.status()), "source vanished");
    EXPECT_TRUE(m.status().stream_failed);
    // Each new error replaces the stored text.
    m.host.fail_stream(0, "second failure");
    EXPECT_EQ(read_last_error_text(m.status()), "second failure");
}

// Two slots bound to channels of one device share its stream, so both cells show the same arrival,
// regression and drop counts. Each slot still receives one channel's samples. A failure of that
// stream marks every slot.
TEST(SlottedCapture, SharedStreamTimingAndDrops) {
    FakeAudioHost host;
    host.add_device(fake_mic("Box", 2));
    auto r = slotted(host, {bound("Box", 0), bound("Box", 1)});
    ASSERT_TRUE(r.ok());
    const auto t0 = host.now();
    host.advance(2ms);
    // The first block, captured at t0, sets base 2 ms and anchor t0.
    host.deliver(0, std::vector<float>(2 * 23900, 0.0f), t0);
    host.deliver(0, std::vector<float>(2 * 480, 0.0f), t0 - 1ms);  // earlier than the first block
    for (const auto& cell : *r->timing_cells) {
        EXPECT_EQ(cell->arrival_ns, 2'000'000);
        EXPECT_EQ(cell->ts_regressions, 1u);
        EXPECT_EQ(cell->delivered, 24000u);
        EXPECT_EQ(cell->dropped, 380u);
        EXPECT_EQ(cell->drop_callbacks, 1u);
    }
    for (const auto& st : *r->slot_statuses) EXPECT_FALSE(st->stream_failed);
    host.fail_stream(0, "endpoint lost");
    for (const auto& st : *r->slot_statuses) {
        EXPECT_EQ(read_last_error_text(*st), "endpoint lost");
        EXPECT_TRUE(st->stream_failed);  // every slot of the device counts as lost
    }
}

}  // namespace
}  // namespace cvsb::capture
