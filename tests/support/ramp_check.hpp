// Shared by the audio host tests against virtual mics fed by the fifo_feeder
// tool's ramp (sample number k is (k mod 2^24) / 2^24, exact in float): draining a
// ring, and checking that every sample came, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "capture/sample_ring.hpp"

namespace cvsb::audio::ramp_check {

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

}  // namespace cvsb::audio::ramp_check
