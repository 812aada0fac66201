#include "capture/sample_ring.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace cvsb::capture {
namespace {

std::vector<float> iota(std::size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

TEST(SampleRing, HoldsExactlyItsCapacityAndNeverOverwrites) {
    auto [prod, cons] = make_sample_ring(7);
    EXPECT_EQ(cons.capacity(), 7u);
    auto in = iota(10);
    EXPECT_EQ(prod.push(in.data(), 10), 7u);  // the front fits, the rest is refused
    EXPECT_EQ(prod.push(in.data(), 1), 0u);
    std::vector<float> out(10);
    EXPECT_EQ(cons.pop(out.data(), 3), 3u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), iota(3));
    // Wraps around the end of the storage.
    auto more = iota(5, 100);
    EXPECT_EQ(prod.push(more.data(), 5), 3u);
    EXPECT_EQ(cons.available(), 7u);
    EXPECT_EQ(cons.pop(out.data(), 10), 7u);
    EXPECT_EQ(out[3], 6.0f);
    EXPECT_EQ(out[4], 100.0f);
    EXPECT_EQ(out[6], 102.0f);
    EXPECT_EQ(cons.pop(out.data(), 1), 0u);
}

TEST(SampleRing, StridedPushTakesOneInputAndStopsWhenFull) {
    auto [prod, cons] = make_sample_ring(4);
    // Three-channel frames; input 1; the last frame is incomplete but its sample 1 counts.
    std::vector<float> block = {0, 1, 2, 10, 11, 12, 20, 21};
    EXPECT_EQ(prod.push_strided(block.data(), block.size(), 1, 3), 3u);
    EXPECT_EQ(prod.push_strided(block.data(), block.size(), 1, 3), 1u);  // room for one
    EXPECT_EQ(prod.push_strided(block.data(), block.size(), 9, 3), 0u);  // start past the end
    std::vector<float> out(4);
    ASSERT_EQ(cons.pop(out.data(), 4), 4u);
    EXPECT_EQ(out, (std::vector<float>{1, 11, 21, 1}));
}

TEST(SampleRing, ConsumerOutlivesProducer) {
    RingConsumer cons;
    {
        auto ends = make_sample_ring(3);
        float v = 5.0f;
        ends.producer.push(&v, 1);
        cons = std::move(ends.consumer);
        EXPECT_FALSE(cons.producer_closed());
    }
    EXPECT_TRUE(cons.producer_closed());
    float out = 0;
    EXPECT_EQ(cons.pop(&out, 1), 1u);
    EXPECT_EQ(out, 5.0f);
    EXPECT_EQ(cons.skip(4), 0u);
}

TEST(SampleRing, ThreadedTransferKeepsOrder) {
    auto [prod, cons] = make_sample_ring(1000);
    constexpr std::size_t total = 200000;
    std::thread producer([p = std::move(prod)]() mutable {
        std::vector<float> block(97);
        std::size_t next = 0;
        while (next < total) {
            std::size_t n = std::min(block.size(), total - next);
            for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(next + i);
            next += p.push(block.data(), n);
        }
    });
    std::vector<float> out(61);
    std::size_t expected = 0;
    bool ordered = true;
    while (expected < total) {
        std::size_t n = cons.pop(out.data(), out.size());
        for (std::size_t i = 0; i < n; ++i) ordered &= out[i] == static_cast<float>(expected + i);
        expected += n;
    }
    producer.join();
    EXPECT_TRUE(ordered);
}

}  // namespace
}  // namespace cvsb::capture
