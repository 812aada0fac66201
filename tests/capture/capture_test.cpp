#include "capture/capture.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "capture/inventory.hpp"
#include "capture/trial_open.hpp"
#include "log/logging.hpp"
#include "platform/audio_settings.hpp"
#include "support/capture_fixture.hpp"
#include "support/log_text.hpp"

namespace cvsb::capture {
namespace {

using namespace capture_test;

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
        {"rate", with([](auto& c) { c.sample_rate = 44100; }), "sample_rate 44100 not supported; helper requires 48000 Hz"},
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
        FakeDeviceProfile bad = fake_mic("Bad");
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

// A mic that runs at another rate is skipped; the rate it runs at and how the
// user sets it are in the line the window shows under the device list and in
// the log's WARN, as in the device list itself.
TEST(StartCapture, AMicAtAnotherRateSaysWhereItsRateIsSet) {
    FakeAudioHost host;
    FakeDeviceProfile cd;
    cd.name = "CD Mic";
    cd.configs = {fake_f32_range(1, 44100, 44100)};
    cd.server = platform::SoundServer::PulseAudio;
    host.add_device(cd);
    host.add_device(fake_mic("Mic"));
    logging::start_capture();
    auto r = start_capture(host, multi(2));
    const std::string log = logging::end_capture();
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    const std::string reason = "device CD Mic doesn't support 1ch @ 48000 Hz F32 — it runs at 44100 Hz; " +
                               platform::input_rate_fix(48000, platform::SoundServer::PulseAudio);
    EXPECT_EQ(r->open_failures, (std::vector<OpenFailureFrame>{{std::nullopt, "CD Mic", reason}}));
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find(reason), std::string::npos) << log;
    EXPECT_EQ(list_input_devices(host, 48000).front().probe_error, reason);
}

// The devices open side by side with one deadline, as many at a time as slots are
// left to fill; the records come in device order, as one after another.
TEST(StartCapture, DevicesOpenSideBySideAndLogInDeviceOrder) {
    FakeAudioHost host;
    FakeDeviceProfile bad = fake_mic("Bad");
    bad.play_error = "device busy";
    host.add_device(bad);
    host.add_device(fake_mic("B", 2));
    host.add_device(fake_mic("C"));
    host.add_device(fake_mic("D"));
    host.add_device(fake_mic("E"));
    host.gather_plays(3);
    logging::start_capture();
    auto r = start_capture(host, multi(3));
    const std::string log = logging::end_capture();
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_EQ(host.most_plays_at_once(), 3u);
    EXPECT_EQ(host.streams_built(), 4u) << "Bad, B and C at once, then D for the slot Bad left; E never";
    const auto streams = host.streams();
    // Each round shares one deadline: 5 s and a fair share per stream of the round.
    for (const auto& s : streams) {
        ASSERT_TRUE(s.settings.deadline.has_value()) << s.device_name;
        const int round = s.device_name == "D" ? 1 : 3;
        EXPECT_EQ(*s.settings.deadline, r->capture_epoch + std::chrono::seconds(5) + round * kOpenShare)
            << s.device_name;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r->slots[i].slot_index, i);
        EXPECT_EQ(r->channels->at(i).channel, i);
    }
    EXPECT_EQ(r->channels->at(2).device_uid, "D");
    const std::vector<std::string> order = {
        "opening mic channel=0 device=\"Bad\"",
        "mic failed to open — skipping device=\"Bad\"",
        "opening mic channel=0 device=\"B\"",
        "auto-selecting the channel that carries the mic channel=0 device=\"B\"",
        "opening mic channel=1 device=\"C\"",
        "opening mic channel=2 device=\"D\"",
        "multi-device capture started n_devices=3 n_skipped=1",
    };
    EXPECT_TRUE(testing::appear_in_order(log, order));
    EXPECT_EQ(log.find("device=\"E\""), std::string::npos) << log;
}

// Every device opened side by side gets a fair share of the one deadline: a
// server that answers the streams of a busy start one by one still gets to
// answer the last of 18, while one that does not answer still fails it.
TEST(StartCapture, EveryOpenGetsAFairShareOfTheDeadline) {
    for (const auto& [answer, live] : {std::pair{7000ms, std::size_t{18}}, std::pair{60000ms, std::size_t{17}}}) {
        FakeAudioHost host;
        for (int i = 0; i < 18; ++i) {
            auto mic = fake_mic("Mic " + std::to_string(i));
            if (i == 17) mic.answer_after = answer;
            host.add_device(mic);
        }
        cvsb::logging::start_capture();
        auto r = start_capture(host, multi(18));
        cvsb::logging::end_capture();
        ASSERT_TRUE(r.ok()) << r.error().chain_text();
        EXPECT_EQ(r->slots.size(), live) << answer.count() << " ms";
        EXPECT_EQ(host.streams()[0].settings.silent_deadline, r->capture_epoch + std::chrono::seconds(5));
    }
    // A server that answers none of them within its own timeout is not given
    // every stream's share: the capture gives up as soon as before.
    FakeAudioHost host;
    for (int i = 0; i < 18; ++i) {
        auto mic = fake_mic("Mic " + std::to_string(i));
        mic.answer_after = 6000ms;
        host.add_device(mic);
    }
    cvsb::logging::start_capture();
    auto r = start_capture(host, multi(18));
    cvsb::logging::end_capture();
    EXPECT_FALSE(r.ok());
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
        FakeDeviceProfile a = fake_mic("A");
        a.build_error = "no such source";
        host.add_device(a);
        FakeDeviceProfile b;
        b.name = "B";
        b.configs = {fake_f32_range(2, 44100, 44100)};
        host.add_device(b);
        auto r = start_capture(host, multi(2));
        EXPECT_EQ(r.error().chain_text(), "none of the connected input devices could be opened @ 48000 Hz F32 (2 attempted)");
        EXPECT_EQ(host.streams_running(), 0u);
    }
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

TEST(OneMicStream, OpenFailuresAndUnreadableNames) {
    FakeAudioHost host;
    FakeDeviceProfile unnamed;
    unnamed.configs = {fake_f32_range(1)};
    host.add_device(unnamed);
    auto build_fail = fake_mic("Builder");
    build_fail.build_error = "no such entity";
    host.add_device(build_fail);
    auto play_fail = fake_mic("Player");
    play_fail.play_error = "cork failed";
    host.add_device(play_fail);

    auto r = start_capture(host, multi(3));
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    ASSERT_EQ(r->slots.size(), 1u);
    const CaptureSlot& a = r->slots[0];
    EXPECT_EQ(a.descriptor, (ChannelDescriptor{"<unknown>", std::nullopt, "<unknown>", std::nullopt, std::nullopt,
                                                std::nullopt, 0}));
    EXPECT_EQ(a.slot_index, 0);
    EXPECT_EQ(a.consumer->capacity(), 24000u);
    EXPECT_EQ(r->open_failures,
              (std::vector<OpenFailureFrame>{{std::nullopt, "Builder", "build_input_stream for Builder: no such entity"},
                                             {std::nullopt, "Player", "stream.play() Player: cork failed"}}));
    EXPECT_EQ(host.streams_running(), 1u);
    EXPECT_EQ(host.streams_released(), 1u);
}

TEST(StartCapture, SourceFoundAtOpenToDeliverInLongBlocksIsRefusedBeforeItPlays) {
    // Listed without a block size (a suspended source reports no latency); its
    // stream, once open, says the server hands its samples over every 2 s.
    const std::string reason =
        "device Blocky delivers its samples in 2 s blocks; the live analysis needs them at least every 250 ms";
    auto setup = [](FakeAudioHost& host) {
        FakeDeviceProfile blocky = fake_mic("Blocky");
        blocky.configs[0].buffer_size.reset();
        blocky.delivery_period = 2s;
        host.add_device(blocky);
        host.add_device(fake_mic("Mic"));
    };
    auto played = [](const FakeAudioHost& host, const std::string& name) {
        for (const auto& s : host.streams()) {
            if (s.device_name == name && (s.playing || !s.released)) return true;
        }
        return false;
    };

    {  // a saved array: a hole that says why, watched like a slot that did not open
        FakeAudioHost host;
        setup(host);
        auto r = slotted(host, {bound("Blocky"), bound("Mic")});
        ASSERT_TRUE(r.ok()) << r.error().chain_text();
        EXPECT_EQ(r->slots[0].stream, nullptr);
        EXPECT_EQ(read_last_error_text(*r->slots[0].status), reason);
        EXPECT_TRUE(r->slots[0].status->stream_failed.load());
        EXPECT_EQ(r->open_failures, (std::vector<OpenFailureFrame>{{0, "Blocky", reason}}));
        EXPECT_FALSE(played(host, "Blocky"));
        EXPECT_EQ(host.streams_running(), 1u);
    }
    {  // every device: skipped with its reason, the next device takes slot 0
        FakeAudioHost host;
        setup(host);
        logging::start_capture();
        auto r = start_capture(host, multi(2));
        const std::string log = logging::end_capture();
        ASSERT_TRUE(r.ok()) << r.error().chain_text();
        ASSERT_EQ(r->slots.size(), 1u);
        EXPECT_EQ(r->channels->at(0).device_uid, "Mic");
        EXPECT_EQ(r->open_failures, (std::vector<OpenFailureFrame>{{std::nullopt, "Blocky", reason}}));
        EXPECT_NE(log.find("mic failed to open — skipping device=\"Blocky\" error=" + reason), std::string::npos)
            << log;
        EXPECT_FALSE(played(host, "Blocky"));
    }
    {  // the default interface, and a trial open
        FakeAudioHost host;
        setup(host);
        host.set_default_device(0);
        auto r = start_capture(host, interface_config(1));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain_text(), reason);
        EXPECT_EQ(trial_open_devices(host, {"Blocky", "Mic"}, 48000, std::chrono::milliseconds(0)),
                  (std::vector<TrialOpen>{TrialOpen::Fails, TrialOpen::Silent}));
        EXPECT_FALSE(played(host, "Blocky"));
    }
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

TEST(CaptureHandle, MovedOntoAnotherStopsItsStreamsAndTakesEveryMember) {
    FakeAudioHost host;
    host.add_device(fake_mic("Old"));
    host.add_device(fake_mic("A"));
    host.add_device(fake_mic("B", 2));
    auto old = start_capture(host, [] {
        CaptureConfig c = multi(1);
        c.device_names = std::vector<std::string>{"Old"};
        return c;
    }());
    ASSERT_TRUE(old.ok());
    auto fresh = slotted(host, {bound("A"), missing("Gone"), bound("B", 1)});
    ASSERT_TRUE(fresh.ok());
    const CaptureHandle& f = *fresh;
    const auto epoch = f.capture_epoch;
    const auto channels = f.channels;
    const auto statuses = f.slot_statuses;
    const auto cells = f.timing_cells;
    const auto failures = f.open_failures;
    const auto stream_a = f.slots[0].stream;
    ASSERT_EQ(host.streams_running(), 3u);

    CaptureHandle& target = *old;
    target = std::move(fresh).value();
    EXPECT_TRUE(host.streams()[0].released) << "the replaced capture's stream is stopped";
    EXPECT_EQ(host.streams_running(), 2u);
    ASSERT_EQ(target.slots.size(), 3u);
    EXPECT_EQ(target.slots[0].stream, stream_a);
    EXPECT_EQ(target.open_failures, failures);
    EXPECT_EQ(target.capture_epoch, epoch);
    EXPECT_EQ(target.channels, channels);
    EXPECT_EQ(target.slot_statuses, statuses);
    EXPECT_EQ(target.timing_cells, cells);
    EXPECT_EQ(target.topology, CaptureTopology::MultiDevice);
    EXPECT_TRUE(target.from_saved_array);
}

TEST(CaptureHandle, ReportsLostFramesOncePerStream) {
    FakeAudioHost host;
    host.add_device(fake_mic("Quiet"));
    host.add_device(fake_mic("Box", 2));
    auto r = slotted(host, {bound("Quiet"), bound("Box", 0), bound("Box", 1)});
    ASSERT_TRUE(r.ok());
    host.add_discontinuities(*host.stream_of("Box"), 3);
    logging::start_capture();
    log_stream_discontinuities(*r);
    const std::string lines = logging::end_capture();
    // The shared device's two slots hold one stream: one record, the first slot's;
    // the stream that lost nothing gives none.
    EXPECT_EQ(lines.find("Quiet"), std::string::npos) << lines;
    const auto at = lines.find("capture stream lost frames channel=1 device=\"Box\" discontinuities=3");
    ASSERT_NE(at, std::string::npos) << lines;
    EXPECT_EQ(lines.find("capture stream lost frames", at + 1), std::string::npos) << lines;
}

}  // namespace
}  // namespace cvsb::capture
