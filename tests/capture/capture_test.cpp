#include "capture/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "log/logging.hpp"
#include "platform/audio_host_fake.hpp"

namespace cvsb::audio {
namespace {

using platform::FakeAudioHost;
using platform::FakeDeviceSpec;
using platform::fake_f32_range;
using platform::fake_mic;
using namespace std::chrono_literals;

constexpr double kPi = 3.14159265358979323846;

// Interleaved frames where input `active` carries a 1 kHz sine of `amplitude` and
// every other input is silent; `phase` counts frames already produced.
std::vector<float> sine_block(std::size_t frames, std::uint16_t channels, std::uint16_t active, double amplitude,
                              std::size_t phase = 0) {
    std::vector<float> v(frames * channels, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        v[f * channels + active] = static_cast<float>(amplitude * std::sin(2 * kPi * 1000.0 * (phase + f) / 48000.0));
    }
    return v;
}

// Frames whose sample of input c in frame f is c * 1000 + f (exact in float).
std::vector<float> ramp_block(std::size_t frames, std::uint16_t channels, std::size_t first = 0) {
    std::vector<float> v(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::uint16_t c = 0; c < channels; ++c) v[f * channels + c] = static_cast<float>(c * 1000 + first + f);
    return v;
}

std::vector<float> drain(RingConsumer& c) {
    std::vector<float> out(c.available());
    out.resize(c.pop(out.data(), out.size()));
    return out;
}

std::vector<float> every(const std::vector<float>& block, std::size_t start, std::size_t stride) {
    std::vector<float> out;
    for (std::size_t i = start; i < block.size(); i += stride) out.push_back(block[i]);
    return out;
}

CaptureConfig multi(std::uint8_t n) {
    CaptureConfig c;
    c.topology = CaptureTopology::MultiDevice;
    c.n_channels = n;
    return c;
}

CaptureConfig interface_config(std::uint8_t n) {
    CaptureConfig c;
    c.topology = CaptureTopology::SingleMultiChannelDevice;
    c.n_channels = n;
    return c;
}

SlotBinding bound(std::string name, std::optional<std::uint16_t> input = std::nullopt,
                  std::optional<std::string> mic_id = std::nullopt) {
    return SlotBinding{name, std::move(mic_id), name, input, SlotBindRule::ExactName};
}

SlotBinding missing(std::string name, std::optional<std::uint16_t> input = std::nullopt) {
    return SlotBinding{std::move(name), std::nullopt, std::nullopt, input, SlotBindRule::Missing};
}

Result<CaptureHandle> slotted(FakeAudioHost& host, std::vector<SlotBinding> slots) {
    CaptureConfig c = multi(static_cast<std::uint8_t>(slots.size()));
    c.device_slots = std::move(slots);
    return start_capture(host, std::move(c));
}

// ---------------------------------------------------------------- inventory

TEST(InputInventory, RowsFollowTheProbeAndTheFloatRanges) {
    FakeAudioHost host;
    host.add_device(fake_mic("Mono"));
    FakeDeviceSpec only44;
    only44.name = "Only 44k";
    only44.configs = {fake_f32_range(2, 44100, 44100)};
    host.add_device(only44);
    FakeDeviceSpec int16;
    int16.name = "Int16";
    int16.configs = {platform::ConfigRange{2, 8000, 96000, std::nullopt, platform::SampleFormat::I16}};
    host.add_device(int16);
    FakeDeviceSpec wide;
    wide.name = "Wide";
    wide.configs = {fake_f32_range(2), fake_f32_range(8)};
    host.add_device(wide);
    FakeDeviceSpec unnamed;
    unnamed.configs = {fake_f32_range(1, 8000, 44100)};
    host.add_device(unnamed);
    FakeDeviceSpec broken;
    broken.name = "Broken";
    broken.configs_error = "backend said no";
    host.add_device(broken);
    FakeDeviceSpec empty;
    empty.name = "No ranges";
    host.add_device(empty);
    host.add_device(fake_mic("Mono"));

    auto rows = list_input_devices(host, 48000);
    const std::vector<InputDeviceInfo> expected = {
        {"Mono", std::nullopt, 1, true},
        {"Only 44k", "device Only 44k doesn't support 1ch @ 48000 Hz F32", 0, false},
        {"Int16", "device Int16 doesn't support 1ch @ 48000 Hz F32", 0, false},
        {"Wide", std::nullopt, 8, true},
        {"<unknown>", "device <unknown> doesn't support 1ch @ 48000 Hz F32", 0, false},
        {"Mono", std::nullopt, 1, true},
    };
    EXPECT_EQ(rows, expected);
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

TEST(InputInventory, EmptyOrFailingEnumerationGivesNoRows) {
    FakeAudioHost host;
    cvsb::logging::start_capture();
    EXPECT_TRUE(list_input_devices(host, 48000).empty());
    EXPECT_EQ(cvsb::logging::end_capture().find("WARN"), std::string::npos);

    host.add_device(fake_mic("Mic"));
    host.fail_enumeration("server gone");
    cvsb::logging::start_capture();
    EXPECT_TRUE(list_input_devices(host, 48000).empty());
    const std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(count_of(log, "WARN"), 1u) << log;
    EXPECT_EQ(count_of(log, "input-device enumeration failed"), 1u) << log;
    EXPECT_NE(log.find("server gone"), std::string::npos) << log;
    EXPECT_EQ(host.streams_built(), 0u);
}

TEST(InputInventory, FindF32ConfigTakesTheFirstQualifyingRange) {
    struct Case {
        std::vector<std::uint16_t> ranges;
        std::uint16_t min_channels;
        std::optional<std::uint16_t> chosen;
    };
    const Case cases[] = {
        {{2, 8}, 2, 2}, {{8, 2}, 2, 8}, {{2, 8}, 4, 8}, {{2, 8}, 9, std::nullopt}, {{1}, 1, 1},
    };
    for (const auto& c : cases) {
        FakeAudioHost host;
        FakeDeviceSpec profile;
        profile.name = "Dev";
        for (auto ch : c.ranges) profile.configs.push_back(fake_f32_range(ch));
        host.add_device(profile);
        auto devices = host.input_devices();
        auto r = find_f32_input_config(*devices->at(0), c.min_channels, 48000);
        if (c.chosen) {
            ASSERT_TRUE(r.ok()) << r.error().chain_text();
            EXPECT_EQ(r->channels, *c.chosen);
            EXPECT_EQ(r->sample_rate, 48000u);
            EXPECT_EQ(r->format, platform::SampleFormat::F32);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().chain_text(), "device Dev doesn't support 9ch @ 48000 Hz F32");
        }
    }
}

TEST(InputInventory, ConfigListingFailureAndLookupByName) {
    FakeAudioHost host;
    FakeDeviceSpec broken;
    broken.name = "Broken";
    broken.configs_error = "backend said no";
    auto broken_id = host.add_device(broken);
    auto first = host.add_device(fake_mic("Twin", 1));
    host.add_device(fake_mic("Twin", 2));

    auto devices = host.input_devices();
    auto r = find_f32_input_config(*devices->at(broken_id), 1, 48000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain_text(), "query configs for Broken: backend said no");

    auto found = find_input_device_by_name(host, "Twin");
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_EQ(find_f32_input_config(**found, 1, 48000)->channels, 1);  // the first of the two
    (void)first;
    auto miss = find_input_device_by_name(host, "Broken");  // no configurations: passed over
    ASSERT_TRUE(miss.ok());
    EXPECT_EQ(*miss, nullptr);
    EXPECT_EQ(err_no_input_device_named("a \"b\"\\\n").message(), "no input device named \"a \\\"b\\\"\\\\\\n\"");
    // C1 controls are escaped too, so a device name cannot drive a terminal.
    EXPECT_EQ(err_no_input_device_named("x\xC2\x9By").message(), "no input device named \"x\\u{9b}y\"");
}

// ---------------------------------------------------------------- start_capture

TEST(StartCapture, ValidationRunsInOrderAndOpensNothing) {
    struct Case {
        const char* what;
        CaptureConfig config;
        const char* error;
    };
    auto with = [](auto f) {
        CaptureConfig c = multi(2);
        f(c);
        return c;
    };
    const Case cases[] = {
        {"zero channels first", with([](auto& c) { c.n_channels = 0; c.sample_rate = 44100; }),
         "n_channels must be ≥ 1"},
        {"too many", with([](auto& c) { c.n_channels = 19; }), "n_channels 19 exceeds MAX_CHANNELS 18"},
        {"rate", with([](auto& c) { c.sample_rate = 44100; c.buffer_size = 0; }),
         "sample_rate 44100 not supported; helper requires 48000 Hz"},
        {"buffer", with([](auto& c) { c.buffer_size = 0; }), "buffer_size must be ≥ 1"},
        {"slots", with([](auto& c) {
             c.device_slots = std::vector<SlotBinding>{missing("A")};
             c.device_names = std::vector<std::string>{"A", "B", "C"};
         }),
         "device_slots (1) must equal n_channels (2) in MultiDevice mode"},
        {"names", with([](auto& c) { c.device_names = std::vector<std::string>{"A", "B", "C"}; }),
         "device_names (3) must equal n_channels (2) in MultiDevice mode"},
    };
    for (const auto& c : cases) {
        FakeAudioHost host;
        host.add_device(fake_mic("A"));
        auto r = start_capture(host, c.config);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().chain_text(), c.error) << c.what;
        EXPECT_EQ(host.enumerations(), 0) << c.what;
        EXPECT_EQ(host.streams_built(), 0u) << c.what;
    }
}

TEST(StartCapture, InterfaceIgnoresSlotsAndExtraNames) {
    FakeAudioHost host;
    host.add_device(fake_mic("Other", 2));
    host.add_device(fake_mic("Box", 2));
    CaptureConfig c = interface_config(2);
    c.device_names = std::vector<std::string>{"Box", "Other", "Other"};
    c.device_slots = std::vector<SlotBinding>{missing("A")};
    auto r = start_capture(host, c);
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_EQ(r->topology, CaptureTopology::SingleMultiChannelDevice);
    EXPECT_EQ(r->channels->at(0).product, "Box");
    EXPECT_EQ(host.streams_built(), 1u);
}

TEST(StartCapture, ByNamesSkipsWhatIsNotConnected) {
    FakeAudioHost host;
    host.add_device(fake_mic("Second"));
    CaptureConfig c = multi(2);
    c.device_names = std::vector<std::string>{"First", "Second"};
    auto r = start_capture(host, c);
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_EQ(r->open_failures, (std::vector<OpenFailureFrame>{{std::nullopt, "First", "not connected"}}));
    ASSERT_EQ(r->slots.size(), 1u);
    EXPECT_EQ(r->slots[0].slot_index, 0);
    EXPECT_EQ(r->channels->at(0), (ChannelDescriptor{"Second", std::nullopt, "Second", std::nullopt, std::nullopt,
                                                      std::nullopt, 0}));
    EXPECT_FALSE(r->from_saved_array);
    EXPECT_EQ(r->topology, CaptureTopology::MultiDevice);
}

TEST(StartCapture, EveryDeviceUpToTheChannelCount) {
    {  // the first device fails to open; the next two fill slots 0 and 1
        FakeAudioHost host;
        FakeDeviceSpec bad = fake_mic("Bad");
        bad.play_error = "device busy";
        host.add_device(bad);
        host.add_device(fake_mic("B"));
        host.add_device(fake_mic("C"));
        auto r = start_capture(host, multi(2));
        ASSERT_TRUE(r.ok()) << r.error().chain_text();
        ASSERT_EQ(r->slots.size(), 2u);
        EXPECT_EQ(r->channels->at(0).device_uid, "B");
        EXPECT_EQ(r->channels->at(1).device_uid, "C");
        EXPECT_EQ(r->channels->at(1).channel, 1);
        EXPECT_EQ(r->open_failures,
                  (std::vector<OpenFailureFrame>{{std::nullopt, "Bad", "stream.play() Bad: device busy"}}));
        EXPECT_EQ(host.streams_running(), 2u);
        EXPECT_EQ(host.streams_released(), 1u);
    }
    {  // three good devices, two channels: the third is never opened
        FakeAudioHost host;
        host.add_device(fake_mic("A"));
        host.add_device(fake_mic("B"));
        host.add_device(fake_mic("C"));
        auto r = start_capture(host, multi(2));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(host.streams_built(), 2u);
        EXPECT_EQ(r->slot_statuses->size(), 2u);
        EXPECT_EQ(r->timing_cells->size(), 2u);
        EXPECT_EQ(r->slot_statuses->at(1), r->slots[1].status);
        EXPECT_EQ(r->timing_cells->at(1), r->slots[1].timing);
    }
}

TEST(StartCapture, DeviceListFailures) {
    {
        FakeAudioHost host;
        auto r = start_capture(host, multi(1));
        EXPECT_EQ(r.error().chain_text(), "no audio input devices found — plug in at least one microphone");
    }
    {
        FakeAudioHost host;
        host.fail_enumeration("server gone");
        auto r = start_capture(host, multi(1));
        EXPECT_EQ(r.error().chain_text(), "failed to enumerate input devices: server gone");
    }
    {
        FakeAudioHost host;
        FakeDeviceSpec a = fake_mic("A");
        a.build_error = "no such source";
        host.add_device(a);
        FakeDeviceSpec b;
        b.name = "B";
        b.configs = {fake_f32_range(2, 44100, 44100)};
        host.add_device(b);
        auto r = start_capture(host, multi(2));
        EXPECT_EQ(r.error().chain_text(), "none of the connected input devices could be opened @ 48000 Hz F32 (2 attempted)");
        EXPECT_EQ(host.streams_running(), 0u);
    }
}

// ---------------------------------------------------------------- single interface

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
        EXPECT_EQ(h.timing_cells->at(i), h.slots[0].timing);
    }
    EXPECT_EQ(h.slots[0].status, h.slot_statuses->at(0));
    EXPECT_EQ(h.slots[0].timing->channels, 4);

    auto consumers = take_slot_ring_consumers(h.slots);
    ASSERT_EQ(consumers.size(), 1u);
    EXPECT_EQ(consumers[0].capacity(), 96000u);
    EXPECT_TRUE(take_slot_ring_consumers(h.slots).empty());

    auto block = ramp_block(480, 6);
    ASSERT_TRUE(host.deliver(0, block));
    auto got = drain(consumers[0]);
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
    host.deliver(0, ramp_block(480, 4));  // room for 40 samples = 10 frames
    EXPECT_EQ(cell.delivered, 96000u);
    EXPECT_EQ(cell.dropped, 1880u);
    EXPECT_EQ(cell.drop_callbacks, 1u);
    EXPECT_EQ(cell.partial_drops, 0u);
    // A consumer that takes 2 samples leaves room for half a frame: a partial drop.
    float two[2];
    r->slots[0].consumer->pop(two, 2);
    host.deliver(0, ramp_block(1, 4));
    EXPECT_EQ(cell.dropped, 1882u);
    EXPECT_EQ(cell.partial_drops, 1u);
    EXPECT_EQ(cell.drop_callbacks, 2u);
}

TEST(InterfaceCapture, Failures) {
    struct Case {
        const char* what;
        std::function<void(FakeAudioHost&, CaptureConfig&)> setup;
        const char* error;
        std::size_t built;
    };
    const Case cases[] = {
        {"no default", [](FakeAudioHost& h, CaptureConfig&) { h.add_device(fake_mic("Mic", 8)); },
         "no default input device", 0},
        {"too few channels",
         [](FakeAudioHost& h, CaptureConfig&) { h.set_default_device(h.add_device(fake_mic("Stereo", 2))); },
         "device Stereo doesn't support 8ch @ 48000 Hz F32", 0},
        {"named, not connected",
         [](FakeAudioHost& h, CaptureConfig& c) {
             h.add_device(fake_mic("Mic", 8));
             c.device_names = std::vector<std::string>{"Desk \"Box\""};
         },
         "no input device named \"Desk \\\"Box\\\"\"", 0},
        {"named, enumeration fails",
         [](FakeAudioHost& h, CaptureConfig& c) {
             h.fail_enumeration("server gone");
             c.device_names = std::vector<std::string>{"Box"};
         },
         "enumerate input devices: server gone", 0},
        {"build fails",
         [](FakeAudioHost& h, CaptureConfig&) {
             auto profile = fake_mic("Box", 8);
             profile.build_error = "no such source";
             h.set_default_device(h.add_device(profile));
         },
         "build_input_stream (single multi-channel): no such source", 0},
        {"play fails",
         [](FakeAudioHost& h, CaptureConfig&) {
             auto profile = fake_mic("Box", 8);
             profile.play_error = "cork failed";
             h.set_default_device(h.add_device(profile));
         },
         "stream.play(): cork failed", 1},
    };
    for (const auto& c : cases) {
        FakeAudioHost host;
        CaptureConfig config = interface_config(8);
        c.setup(host, config);
        auto r = start_capture(host, config);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().chain_text(), c.error) << c.what;
        EXPECT_EQ(host.streams_built(), c.built) << c.what;
        EXPECT_EQ(host.streams_running(), 0u) << c.what;
    }
}

TEST(InterfaceCapture, RunTimeErrorStoresNoText) {
    FakeAudioHost host;
    host.set_default_device(host.add_device(fake_mic("Box", 2)));
    auto r = start_capture(host, interface_config(2));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(host.fail_stream(0, "source unplugged"));
    for (const auto& st : *r->slot_statuses) EXPECT_EQ(read_last_error_text(*st), std::nullopt);
}

// ---------------------------------------------------------------- timing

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

TEST(CaptureTiming, ArrivalFollowsCaptureTimestampsFromTheFirstBlock) {
    FakeAudioHost host;
    host.add_device(fake_mic("Mic"));
    auto r = start_capture(host, multi(1));
    ASSERT_TRUE(r.ok());
    auto& cell = *r->slots[0].timing;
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
    far.host.advance(3ms);
    far.host.deliver(0, block, platform::MonoTime{});
    far.host.deliver(0, block, platform::MonoTime::max());
    EXPECT_EQ(far.cell().arrival_ns, std::numeric_limits<std::int64_t>::max());
}

// ---------------------------------------------------------------- one-mic streams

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
    for (int b = 0; b < 200; ++b) m.host.deliver(0, quiet);  // four windows
    EXPECT_EQ(m.pick(), "ch 0 of 2 (still listening)");
}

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
    m.host.deliver(0, std::vector<float>(960, 0.0f));  // 480 frames, room for 100
    EXPECT_EQ(m.cell().delivered, 24000u);
    EXPECT_EQ(m.cell().dropped, 380u);
    EXPECT_EQ(m.cell().drop_callbacks, 1u);
    EXPECT_EQ(m.cell().partial_drops, 0u);
}

TEST(OneMicStream, IncompleteLastFrameStillFeedsTheSelectedInput) {
    MicFixture m(3);
    std::vector<float> block = {9, 1, 2, 9, 3, 4, 5};  // two frames and one sample; input 0 loudest
    m.host.deliver(0, block);
    EXPECT_EQ(drain(m.ring()), (std::vector<float>{9, 9, 5}));
}

TEST(OneMicStream, StreamErrorsBecomeTheLastErrorText) {
    MicFixture m(1);
    EXPECT_EQ(read_last_error_text(m.status()), std::nullopt);
    m.host.fail_stream(0, "source vanished");
    EXPECT_EQ(read_last_error_text(m.status()), "source vanished");
    m.host.fail_stream(0, "second failure");
    EXPECT_EQ(read_last_error_text(m.status()), "second failure");
}

TEST(OneMicStream, OpenFailuresAndUnreadableNames) {
    FakeAudioHost host;
    FakeDeviceSpec unnamed;
    unnamed.configs = {fake_f32_range(1)};
    host.add_device(unnamed);
    auto build_fail = fake_mic("Builder");
    build_fail.build_error = "no such entity";
    host.add_device(build_fail);
    auto play_fail = fake_mic("Player");
    play_fail.play_error = "cork failed";
    host.add_device(play_fail);

    auto devices = host.input_devices();
    CaptureConfig config = multi(1);
    auto a = open_mic(std::move(devices->at(0)), 3, config, host.now());
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->descriptor, (ChannelDescriptor{"<unknown>", std::nullopt, "<unknown>", std::nullopt, std::nullopt,
                                                 std::nullopt, 3}));
    EXPECT_EQ(a->slot_index, 3);
    EXPECT_EQ(a->consumer->capacity(), 24000u);
    auto b = open_mic(std::move(devices->at(1)), 0, config, host.now());
    EXPECT_EQ(b.error().chain_text(), "build_input_stream for Builder: no such entity");
    auto c = open_mic(std::move(devices->at(2)), 0, config, host.now());
    EXPECT_EQ(c.error().chain_text(), "stream.play() Player: cork failed");
    EXPECT_EQ(host.streams_running(), 1u);
    EXPECT_EQ(host.streams_released(), 1u);
}

TEST(ChannelPick, Describe) {
    EXPECT_EQ(describe_channel_pick(0, 0, false), "mono");
    EXPECT_EQ(describe_channel_pick(1, 0, true), "mono");
    EXPECT_EQ(describe_channel_pick(2, 1, true), "ch 1 of 2 (locked on signal)");
    EXPECT_EQ(describe_channel_pick(8, 0, false), "ch 0 of 8 (still listening)");
}

// ---------------------------------------------------------------- slotted capture

TEST(SlottedCapture, MissingMiddleSlotBecomesAHole) {
    FakeAudioHost host;
    host.add_device(fake_mic("A"));
    host.add_device(fake_mic("C"));
    auto r = slotted(host, {bound("A", std::nullopt, "mic-a"), missing("B saved"), bound("C")});
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    auto& h = *r;
    EXPECT_TRUE(h.from_saved_array);
    ASSERT_EQ(h.slots.size(), 3u);
    ASSERT_EQ(h.channels->size(), 3u);
    ASSERT_EQ(h.slot_statuses->size(), 3u);
    ASSERT_EQ(h.timing_cells->size(), 3u);

    EXPECT_EQ(h.channels->at(0).mic_id, "mic-a");
    EXPECT_EQ(h.channels->at(0).device_uid, "A");
    const auto& hole = h.slots[1];
    EXPECT_EQ(hole.descriptor, (ChannelDescriptor{"B saved", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt, 1}));
    EXPECT_EQ(hole.status->state, kSlotAbsent);
    EXPECT_EQ(hole.status->channels, 0);
    EXPECT_EQ(describe_channel_pick(hole.status->channels, hole.status->selected, hole.status->locked), "mono");
    EXPECT_EQ(hole.consumer->capacity(), 1u);
    EXPECT_TRUE(hole.consumer->producer_closed());
    EXPECT_EQ(hole.sample_rate, 48000u);
    EXPECT_EQ(hole.device_channels, 0);
    EXPECT_EQ(hole.stream, nullptr);
    EXPECT_EQ(hole.timing->arrival_ns, -1);
    EXPECT_EQ(h.slots[2].slot_index, 2);
    EXPECT_EQ(h.channels->at(2).channel, 2);
    EXPECT_EQ(h.open_failures, (std::vector<OpenFailureFrame>{{1, "B saved", "not connected"}}));
    EXPECT_EQ(host.streams_running(), 2u);

    auto consumers = take_slot_ring_consumers(h.slots);
    EXPECT_EQ(consumers.size(), 3u);
    EXPECT_TRUE(take_slot_ring_consumers(h.slots).empty());
}

TEST(SlottedCapture, InputSlotsShareOneStream) {
    FakeAudioHost host;
    host.add_device(fake_mic("Box", 4));
    cvsb::logging::start_capture();
    auto r = slotted(host, {bound("Box", 0, "mic-0"), bound("Box", 3)});
    const std::string log = cvsb::logging::end_capture();
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_NE(log.find("opening one interleaved endpoint for several array slots"), std::string::npos) << log;
    EXPECT_NE(log.find("slots=[(0, 0), (1, 3)]"), std::string::npos) << log;
    EXPECT_NE(log.find("min_channels=4"), std::string::npos) << log;
    auto& h = *r;
    ASSERT_EQ(host.streams_built(), 1u);
    EXPECT_EQ(host.streams()[0].settings.channels, 4);
    EXPECT_EQ(h.slots[0].stream, h.slots[1].stream);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::uint16_t input = i == 0 ? 0 : 3;
        EXPECT_EQ(h.slots[i].descriptor.device_uid, "Box#ch" + std::to_string(input));
        EXPECT_EQ(h.slots[i].descriptor.input, input);
        EXPECT_EQ(h.slots[i].descriptor.product, "Box");
        EXPECT_EQ(h.slots[i].status->selected, input);
        EXPECT_TRUE(h.slots[i].status->locked);
        EXPECT_EQ(h.slots[i].status->channels, 4);
        EXPECT_EQ(h.slots[i].device_channels, 4);
        EXPECT_EQ(h.slots[i].timing->channels, 1);
        EXPECT_EQ(describe_channel_pick(h.slots[i].status->channels, h.slots[i].status->selected,
                                        h.slots[i].status->locked),
                  "ch " + std::to_string(input) + " of 4 (locked on signal)");
    }
    EXPECT_EQ(h.channels->at(0).mic_id, "mic-0");
    EXPECT_EQ(h.channels->at(1).mic_id, std::nullopt);

    auto block = ramp_block(480, 4);
    host.deliver(0, block);
    EXPECT_EQ(drain(*h.slots[0].consumer), every(block, 0, 4));
    EXPECT_EQ(drain(*h.slots[1].consumer), every(block, 3, 4));
    EXPECT_EQ(h.slots[1].timing->delivered, 480u);

    // Dropping one slot keeps the shared stream; dropping the last stops it.
    h.slots[0].stream.reset();
    EXPECT_EQ(host.streams_running(), 1u);
    RingConsumer kept = std::move(*h.slots[1].consumer);
    r = Error("dropped");
    EXPECT_EQ(host.streams_running(), 0u);
    EXPECT_EQ(host.streams_released(), 1u);
    EXPECT_TRUE(kept.producer_closed());
}

TEST(SlottedCapture, SingleInputSlotAndSingleWholeSlot) {
    FakeAudioHost host;
    host.add_device(fake_mic("Box", 4));
    host.add_device(fake_mic("Stereo", 2));
    auto r = slotted(host, {bound("Box", 2), bound("Stereo")});
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    auto& h = *r;
    EXPECT_EQ(h.slots[0].descriptor.device_uid, "Box#ch2");
    EXPECT_TRUE(h.slots[0].status->locked);
    EXPECT_EQ(h.slots[1].descriptor.device_uid, "Stereo");  // open_mic: picks by itself
    EXPECT_FALSE(h.slots[1].status->locked);
    EXPECT_EQ(h.slots[1].descriptor.input, std::nullopt);
    auto block = ramp_block(100, 4);
    host.deliver(*host.stream_of("Box"), block);
    EXPECT_EQ(drain(*h.slots[0].consumer), every(block, 2, 4));
}

TEST(SlottedCapture, ConflictsTurnEverySlotOfTheDeviceIntoHoles) {
    struct Case {
        std::vector<SlotBinding> slots;
        std::vector<OpenFailureFrame> failures;
    };
    const std::string mixed =
        "array slot(s) [0, 2] claim this device as one mic while slot(s) [1] claim individual inputs of it — pick "
        "one or the other in the Mic array list";
    const std::string range = "array slot 2 names input 18 of this device; the helper addresses inputs 0..17 only";
    const Case cases[] = {
        {{bound("Box"), bound("Box", 1), bound("Box"), bound("Mic")},
         {{0, "Box", mixed}, {1, "Box", mixed}, {2, "Box", mixed}}},
        {{bound("Box", 0), bound("Mic"), bound("Box", 18)}, {{0, "Box", range}, {2, "Box", range}}},
    };
    for (const auto& c : cases) {
        FakeAudioHost host;
        host.add_device(fake_mic("Box", 32));
        host.add_device(fake_mic("Mic"));
        auto r = slotted(host, c.slots);
        ASSERT_TRUE(r.ok()) << r.error().chain_text();
        EXPECT_EQ(r->open_failures, c.failures);
        EXPECT_EQ(host.streams_built(), 1u);
        for (const auto& f : c.failures) EXPECT_EQ(r->slots[*f.slot].status->state, kSlotAbsent);
    }
    // A hole that names an input carries it in its descriptor.
    FakeAudioHost host;
    host.add_device(fake_mic("Box", 2));
    host.add_device(fake_mic("Mic"));
    auto r = slotted(host, {bound("Box"), bound("Box", 1), bound("Mic")});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->channels->at(1).device_uid, "Box#ch1");
    EXPECT_EQ(r->channels->at(1).input, 1);
    EXPECT_EQ(r->channels->at(1).product, std::nullopt);
}

TEST(SlottedCapture, VanishedAndFailingDevicesAndTheFailureOrder) {
    FakeAudioHost host;
    auto gone = host.add_device(fake_mic("Gone"));
    host.remove_device(gone);
    auto busy = fake_mic("Busy", 2);
    busy.play_error = "device busy";
    host.add_device(busy);
    host.add_device(fake_mic("Fine"));
    auto r = slotted(host, {missing("Never"), bound("Gone"), bound("Busy", 0), bound("Busy", 1), bound("Fine")});
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_EQ(r->open_failures, (std::vector<OpenFailureFrame>{
                                    {1, "Gone", "vanished between enumeration and open"},
                                    {2, "Busy", "stream.play() Busy: device busy"},
                                    {3, "Busy", "stream.play() Busy: device busy"},
                                    {0, "Never", "not connected"},
                                }));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r->slots[i].status->state, kSlotAbsent) << i;
    EXPECT_EQ(r->slots[4].status->state, kSlotStarting);
    EXPECT_EQ(host.streams_running(), 1u);
}

TEST(SlottedCapture, DeviceVanishingAfterTheFirstEnumeration) {
    FakeAudioHost host;
    host.add_device(fake_mic("A"));
    host.vanish_after_enumerations(host.add_device(fake_mic("B")), 1);
    auto r = slotted(host, {bound("A"), bound("B")});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->open_failures,
              (std::vector<OpenFailureFrame>{{1, "B", "vanished between enumeration and open"}}));
}

TEST(SlottedCapture, CallFailures) {
    {
        FakeAudioHost host;
        auto r = slotted(host, {missing("A"), missing("B"), missing("C")});
        EXPECT_EQ(r.error().chain_text(), "no mic from the saved array is connected (3 slot(s) attempted)");
    }
    {  // the first group opens, the second group's enumeration fails: nothing stays open
        FakeAudioHost host;
        host.add_device(fake_mic("A"));
        host.add_device(fake_mic("B"));
        host.fail_enumeration_after(1, "server gone");
        auto r = slotted(host, {bound("A"), bound("B")});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain_text(), "failed to enumerate input devices: server gone");
        EXPECT_EQ(host.streams_built(), 1u);
        EXPECT_EQ(host.streams_running(), 0u);
    }
}

TEST(SlottedCapture, SameNamedDevicesShareTheFirstOne) {
    FakeAudioHost host;
    host.add_device(fake_mic("Twin", 2));
    host.add_device(fake_mic("Twin", 2));
    auto r = slotted(host, {bound("Twin"), bound("Twin")});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(host.streams_built(), 1u);
    EXPECT_EQ(host.streams()[0].device, 0u);
    EXPECT_EQ(r->channels->at(0).device_uid, "Twin#ch0");
    EXPECT_EQ(r->channels->at(1).device_uid, "Twin#ch0");
    EXPECT_EQ(r->channels->at(1).input, 0);
    auto block = ramp_block(10, 2);
    host.deliver(0, block);
    EXPECT_EQ(drain(*r->slots[0].consumer), every(block, 0, 2));
    EXPECT_EQ(drain(*r->slots[1].consumer), every(block, 0, 2));
}

TEST(SlottedCapture, SharedStreamTimingAndDrops) {
    FakeAudioHost host;
    host.add_device(fake_mic("Box", 2));
    auto r = slotted(host, {bound("Box", 0), bound("Box", 1)});
    ASSERT_TRUE(r.ok());
    const auto t0 = host.now();
    host.advance(2ms);
    host.deliver(0, std::vector<float>(2 * 23900, 0.0f), t0);
    host.deliver(0, std::vector<float>(2 * 480, 0.0f), t0 - 1ms);  // earlier than the first block
    for (const auto& cell : *r->timing_cells) {
        EXPECT_EQ(cell->arrival_ns, 2'000'000);
        EXPECT_EQ(cell->ts_regressions, 1u);
        EXPECT_EQ(cell->delivered, 24000u);
        EXPECT_EQ(cell->dropped, 380u);
        EXPECT_EQ(cell->drop_callbacks, 1u);
    }
    host.fail_stream(0, "endpoint lost");
    for (const auto& st : *r->slot_statuses) EXPECT_EQ(read_last_error_text(*st), "endpoint lost");
}

TEST(CaptureHandle, DroppingStopsEveryStream) {
    FakeAudioHost host;
    host.add_device(fake_mic("A"));
    host.add_device(fake_mic("B", 2));
    auto r = slotted(host, {bound("A"), bound("B", 0), bound("B", 1)});
    ASSERT_TRUE(r.ok());
    auto consumers = take_slot_ring_consumers(r->slots);
    auto statuses = r->slot_statuses;
    EXPECT_EQ(host.streams_running(), 2u);
    r = Error("released");
    EXPECT_EQ(host.streams_running(), 0u);
    EXPECT_EQ(host.streams_released(), 2u);
    for (auto& c : consumers) EXPECT_TRUE(c.producer_closed());
    EXPECT_EQ(statuses->size(), 3u);  // shared cells outlive the capture
    EXPECT_FALSE(host.deliver(0, std::vector<float>(4, 0.0f)));
}

}  // namespace
}  // namespace cvsb::audio
