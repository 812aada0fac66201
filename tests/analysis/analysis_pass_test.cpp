#include "analysis/analysis_pass.hpp"

#include <gtest/gtest.h>

#include "support/pipeline_harness.hpp"

namespace cvsb::analysis {
namespace {

using namespace pipeline_test;

TEST(SidecarArrival, CountsWholeFramesPerCell) {
    EXPECT_FALSE(build_sidecar_arrival(3, {}).has_value());
    auto cell = std::make_shared<capture::TimingCell>(4);
    cell->delivered = 10;
    cell->drop_callbacks = 2;
    auto a = build_sidecar_arrival(7, {cell, std::make_shared<capture::TimingCell>(1)});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->sample_counter, (std::vector<std::uint64_t>{2, 0}));
    EXPECT_EQ(a->overflow_events, (std::vector<std::uint32_t>{2, 0}));
    EXPECT_EQ(a->channel_arrival_ns.size(), 2u);
    EXPECT_FALSE(a->channel_arrival_ns[0].has_value());
    EXPECT_EQ(a->method, "substrate-only");
    EXPECT_EQ(a->seq, 7u);
}
TEST(IdleWait, UntilTheNextEventWithinBounds) {
    const MonoTime now(std::chrono::seconds(5));
    struct Case {
        std::chrono::nanoseconds ahead;
        std::chrono::nanoseconds wait;
    } cases[] = {
        {400ms, IDLE_WAIT_MAX},
        {50ms, 50ms},
        {4ms, 4ms},
        {300us, 1ms},
        {0ms, 1ms},  // never a busy loop
        {-30ms, 1ms},
    };
    for (const auto& c : cases) EXPECT_EQ(idle_wait(now, now + c.ahead), c.wait) << c.ahead.count();
}

TEST(SidecarTick, KeepsItsOwnClockAndSkipsTicksWithoutNewSamples) {
    Harness h;
    auto log = h.env().log;
    auto s = make_setup(1, capture::CaptureTopology::MultiDevice);
    auto [tx, rx] = util::make_broadcast<PipelineMessage>(BROADCAST_CAPACITY);
    const MonoTime t0 = h.epoch;
    SidecarTick tick(t0);
    EXPECT_FALSE(tick.take(t0 + 99ms, 0, false, log));
    // The first tick is never skipped, even with nothing read yet.
    // A deadline taken late still re-arms 100 ms after itself, not after the taking.
    ASSERT_TRUE(tick.take(t0 + 130ms, 0, false, log));
    EXPECT_EQ(tick.next(), t0 + 200ms);
    tick.send(SidecarSnapshot{}, s.config, t0 + 130ms, h.epoch, tx);
    EXPECT_EQ(tick.seq(), 1u);

    EXPECT_FALSE(tick.take(t0 + 240ms, 0, false, log));  // nothing new: skipped, still re-armed
    EXPECT_EQ(tick.next(), t0 + 300ms);
    ASSERT_EQ(h.logs_with("sidecar send tick fired with no new samples since last send; skipping (F7 dedupe)").size(), 1u);
    EXPECT_TRUE(tick.take(t0 + 345ms, 0, true, log));  // forced (every slot stalled)
    tick.send(SidecarSnapshot{}, s.config, t0 + 345ms, h.epoch, tx);
    EXPECT_EQ(tick.next(), t0 + 400ms);
    // Deadlines missed altogether are skipped, not made up in a burst.
    EXPECT_TRUE(tick.take(t0 + 750ms, 480, false, log));
    EXPECT_EQ(tick.next(), t0 + 800ms);
    tick.send(SidecarSnapshot{}, s.config, t0 + 750ms, h.epoch, tx);

    std::vector<std::uint32_t> seqs;
    Drained got;
    drain(rx, got);
    for (const auto& sc : got.sidecars) seqs.push_back(sc.seq);
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{0, 1, 2}));
}

}  // namespace
}  // namespace cvsb::analysis
