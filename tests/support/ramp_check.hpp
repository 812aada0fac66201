// Shared by the audio host tests against virtual mics fed by the fifo_feeder
// tool's ramp (sample number k is (k mod 2^24) / 2^24, exact in float): draining a
// ring, checking that every sample came, in order, and the captures every host
// must deliver that way (one mic, a 4-input interface, slots sharing a device).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "capture/sample_ring.hpp"

namespace cvsb::capture::ramp_check {

// Pops until `want` samples came or the source plainly delivers nothing.
inline std::vector<float> collect(RingConsumer& ring, std::size_t want) {
    using namespace std::chrono_literals;
    std::vector<float> out;
    std::vector<float> buf(4096);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
        std::size_t n = ring.pop(buf.data(), buf.size());
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (n == 0) std::this_thread::sleep_for(5ms);
    }
    return out;
}

// The ramp's sample number, or -1 when the value is not one of its samples.
inline long long ramp_index(float v) {
    const double k = static_cast<double>(v) * 16777216.0;
    if (k < 0 || k >= 16777216.0 || k != static_cast<double>(static_cast<long long>(k))) return -1;
    return static_cast<long long>(k);
}

// Counts positions where the sample number does not advance by `step` (mod 2^24).
inline std::size_t breaks_in(const std::vector<float>& v, long long step) {
    std::size_t breaks = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
        long long a = ramp_index(v[i - 1]);
        long long b = ramp_index(v[i]);
        if (a < 0 || b < 0 || b != (a + step) % 16777216) ++breaks;
    }
    return breaks;
}

// One mic captured alone: every sample of a second of ramp, in order, none
// dropped or lost between blocks, and the ring closed once the capture stops.
// `device_clock`: the host dates blocks by the device's own clock, so no block
// may seem older than the first (a host that dates them from latency readings,
// as PulseAudio's, can see an early reading jump under load).
inline void expect_one_mic_delivers_every_sample(platform::AudioHost& host, const std::string& device,
                                                 bool device_clock) {
    CaptureConfig config;
    config.device_names = std::vector<std::string>{device};
    auto capture = start_capture(host, config);
    ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
    auto rings = take_slot_ring_consumers(capture->slots);
    auto got = collect(rings[0], 48000);
    ASSERT_GE(got.size(), 48000u);
    EXPECT_EQ(breaks_in(got, 1), 0u);

    auto cell = capture->timing_cells->at(0);
    EXPECT_EQ(capture->slots[0].stream->discontinuities(), 0u);
    capture = Error("stopped");  // stops the stream
    EXPECT_EQ(cell->delivered.load(), got.size() + rings[0].available());
    EXPECT_EQ(cell->dropped.load(), 0u);
    if (device_clock) {
        EXPECT_EQ(cell->ts_regressions.load(), 0u);
    }
    EXPECT_GE(cell->arrival_ns.load(), 0);
    EXPECT_TRUE(rings[0].producer_closed());
}

// A 4-input device as one interface: its frames in order, each with inputs 0..3
// as the device has them (nothing remixed).
inline void expect_interface_deinterleaves_exactly(platform::AudioHost& host, const std::string& device) {
    CaptureConfig config;
    config.topology = CaptureTopology::SingleMultiChannelDevice;
    config.n_channels = 4;
    config.device_names = std::vector<std::string>{device};
    auto capture = start_capture(host, config);
    ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
    auto rings = take_slot_ring_consumers(capture->slots);
    auto got = collect(rings[0], 4 * 24000);
    ASSERT_GE(got.size(), 4u * 24000u);
    auto cell = capture->timing_cells->at(3);
    capture = Error("stopped");
    EXPECT_EQ(cell->channels, 4);
    EXPECT_EQ(cell->delivered.load(), got.size() + rings[0].available());
    EXPECT_EQ(cell->dropped.load(), 0u);
    EXPECT_EQ(got.size() % 4, 0u);
    EXPECT_EQ(breaks_in(got, 1), 0u);  // frame after frame, channel 0..3 within each
    EXPECT_EQ(ramp_index(got[0]) % 4, 0);
}

// Two slots of a saved array on inputs 1 and 3 of one 4-input device: one shared
// stream, each slot fed its own input.
inline void expect_shared_stream_feeds_each_slot(platform::AudioHost& host, const std::string& device) {
    CaptureConfig config;
    config.n_channels = 2;
    config.device_slots = std::vector<SlotBinding>{
        {device, std::nullopt, device, std::uint16_t{1}, SlotBindRule::ExactName},
        {device, std::nullopt, device, std::uint16_t{3}, SlotBindRule::ExactName}};
    auto capture = start_capture(host, config);
    ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
    auto rings = take_slot_ring_consumers(capture->slots);
    for (std::size_t s = 0; s < 2; ++s) {
        auto got = collect(rings[s], 12000);
        ASSERT_GE(got.size(), 12000u);
        EXPECT_EQ(breaks_in(got, 4), 0u) << "slot " << s;
        EXPECT_EQ(ramp_index(got[0]) % 4, s == 0 ? 1 : 3) << "slot " << s;
    }
}

}  // namespace cvsb::capture::ramp_check
