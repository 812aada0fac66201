// Shared by the capture tests: blocks of test signal, ring draining, the common
// capture configurations and slot bindings, and a one-mic capture on a fake host.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "platform/audio_host_fake.hpp"

namespace cvsb::capture::capture_test {

using platform::FakeAudioHost;
using platform::FakeDeviceProfile;
using platform::fake_f32_range;
using platform::fake_mic;
using namespace std::chrono_literals;

inline constexpr double kPi = 3.14159265358979323846;

// Interleaved frames where input `active` carries a 1 kHz sine of `amplitude` and
// every other input is silent; `phase` counts frames already produced.
inline std::vector<float> sine_block(std::size_t frames, std::uint16_t channels, std::uint16_t active, double amplitude,
                              std::size_t phase = 0) {
    std::vector<float> v(frames * channels, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        v[f * channels + active] = static_cast<float>(amplitude * std::sin(2 * kPi * 1000.0 * (phase + f) / 48000.0));
    }
    return v;
}

// Frames whose sample of input c in frame f is c * 1000 + f (exact in float).
inline std::vector<float> ramp_block(std::size_t frames, std::uint16_t channels, std::size_t first = 0) {
    std::vector<float> v(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::uint16_t c = 0; c < channels; ++c) v[f * channels + c] = static_cast<float>(c * 1000 + first + f);
    return v;
}

inline std::vector<float> drain(RingConsumer& c) {
    std::vector<float> out(c.available());
    out.resize(c.pop(out.data(), out.size()));
    return out;
}

inline std::vector<float> every(const std::vector<float>& block, std::size_t start, std::size_t stride) {
    std::vector<float> out;
    for (std::size_t i = start; i < block.size(); i += stride) out.push_back(block[i]);
    return out;
}

inline CaptureConfig multi(std::uint8_t n) {
    CaptureConfig c;
    c.topology = CaptureTopology::MultiDevice;
    c.n_channels = n;
    return c;
}

inline CaptureConfig interface_config(std::uint8_t n) {
    CaptureConfig c;
    c.topology = CaptureTopology::SingleMultiChannelDevice;
    c.n_channels = n;
    return c;
}

inline SlotBinding bound(std::string name, std::optional<std::uint16_t> input = std::nullopt,
                  std::optional<std::string> mic_id = std::nullopt) {
    return SlotBinding{name, std::move(mic_id), name, input, SlotBindRule::ExactName};
}

inline SlotBinding missing(std::string name, std::optional<std::uint16_t> input = std::nullopt) {
    return SlotBinding{std::move(name), std::nullopt, std::nullopt, input, SlotBindRule::Missing};
}

inline Result<CaptureHandle> slotted(FakeAudioHost& host, std::vector<SlotBinding> slots) {
    CaptureConfig c = multi(static_cast<std::uint8_t>(slots.size()));
    c.device_slots = std::move(slots);
    return start_capture(host, std::move(c));
}

struct MicFixture {
    FakeAudioHost host;
    std::optional<CaptureHandle> handle;

    explicit MicFixture(std::uint16_t channels, std::string name = "Mic") {
        host.add_device(fake_mic(name, channels));
        auto r = start_capture(host, multi(1));
        EXPECT_TRUE(r.ok());
        if (r.ok()) handle.emplace(std::move(r).value());
    }
    SlotStatus& status() { return *handle->slots[0].status; }
    TimingCell& cell() { return *handle->slots[0].timing; }
    RingConsumer& ring() { return *handle->slots[0].consumer; }
    std::string pick() { return describe_channel_pick(status().channels, status().selected, status().locked); }
};

}  // namespace cvsb::capture::capture_test
