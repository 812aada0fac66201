#include "capture/capture.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "log/logging.hpp"
#include "support/capture_fixture.hpp"
#include "support/log_text.hpp"

namespace cvsb::capture {
namespace {

using namespace capture_test;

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
    EXPECT_EQ(h.slots[1].descriptor.device_uid, "Stereo");  // a whole device: picks by itself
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

// The groups open side by side with one deadline; their records come in group
// order, then the slots without a device, as if they had opened one by one.
TEST(SlottedCapture, GroupsOpenSideBySideAndLogInGroupOrder) {
    FakeAudioHost host;
    host.add_device(fake_mic("A"));
    host.add_device(fake_mic("Box", 4));
    FakeDeviceProfile busy = fake_mic("C");
    busy.play_error = "device busy";
    host.add_device(busy);
    host.gather_plays(3);
    cvsb::logging::start_capture();
    auto r = slotted(host, {bound("A"), bound("Box", 0), bound("C"), bound("Box", 1), missing("M")});
    const std::string log = cvsb::logging::end_capture();
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_EQ(host.most_plays_at_once(), 3u);
    EXPECT_EQ(r->open_failures, (std::vector<OpenFailureFrame>{{2, "C", "stream.play() C: device busy"},
                                                               {4, "M", "not connected"}}));
    const std::vector<std::string> order = {
        "opening mic channel=0 device=\"A\"",
        "opening one interleaved endpoint for several array slots device=\"Box\" slots=[(1, 0), (3, 1)]",
        "opening mic channel=2 device=\"C\"",
        "mic failed to open — the slot is kept as a hole channel=2 device=\"C\"",
        "saved mic not connected — the slot is kept as a hole channel=4 device=\"M\"",
        "slotted capture started — indices are preset-stable n_slots=5 n_live=3 n_holes=2",
    };
    EXPECT_TRUE(testing::appear_in_order(log, order));
}

// A mic that is connected but does not open (here Windows' privacy switch) says
// why, whole, in the log and in its slot's status (the Source tooltip); a mic
// that is not connected has no such text.
TEST(SlottedCapture, WhyAConnectedMicDidNotOpenReachesTheLogAndItsSlot) {
    const std::string why =
        "Windows' microphone privacy setting blocks desktop apps: Settings → Privacy & security → Microphone "
        "(E_ACCESSDENIED, 0x80070005)";
    FakeAudioHost host;
    auto blocked = fake_mic("Blocked");
    blocked.play_error = why;
    host.add_device(blocked);
    host.add_device(fake_mic("Fine"));
    for (bool saved : {true, false}) {
        SCOPED_TRACE(saved ? "saved array" : "every device");
        cvsb::logging::start_capture();
        auto r = saved ? slotted(host, {bound("Blocked"), missing("Away"), bound("Fine")}) : start_capture(host, multi(2));
        const std::string log = cvsb::logging::end_capture();
        ASSERT_TRUE(r.ok()) << r.error().chain_text();
        EXPECT_NE(log.find("error=stream.play() Blocked: " + why + "\n"), std::string::npos) << log;
        if (saved) {
            EXPECT_EQ(read_last_error_text(*r->slots[0].status), "stream.play() Blocked: " + why);
            EXPECT_EQ(read_last_error_text(*r->slots[1].status), std::nullopt);
        }
    }
}

// A device the start's inventory listed that the capture's own lookup no
// longer finds.
TEST(SlottedCapture, DeviceVanishingAfterTheInventory) {
    FakeAudioHost host;
    host.add_device(fake_mic("A"));
    host.vanish_after_enumerations(host.add_device(fake_mic("B")), 1);
    ASSERT_EQ(list_input_devices(host, 48000).size(), 2u);
    auto r = slotted(host, {bound("A"), bound("B")});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->open_failures,
              (std::vector<OpenFailureFrame>{{1, "B", "vanished between enumeration and open"}}));
}

// Every device of the array is looked up in one enumeration before any opens:
// an audio service that takes its whole deadline to answer (or never answers)
// costs a start one deadline, not one per mic.
TEST(SlottedCapture, OneLookupForTheWholeArray) {
    FakeAudioHost host;
    std::vector<SlotBinding> slots;
    for (int i = 0; i < 7; ++i) {
        host.add_device(fake_mic("Mic " + std::to_string(i)));
        slots.push_back(bound("Mic " + std::to_string(i)));
    }
    slots.push_back(bound("Box", 0));
    slots.push_back(bound("Box", 1));
    host.add_device(fake_mic("Box", 2));
    auto r = slotted(host, slots);
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_EQ(host.enumerations(), 1);
    EXPECT_EQ(host.streams_running(), 8u);

    FakeAudioHost silent;
    for (int i = 0; i < 7; ++i) silent.add_device(fake_mic("Mic " + std::to_string(i)));
    silent.set_enumeration_timeout(20ms);
    silent.hang_enumerations(100);
    auto none = slotted(silent, std::vector<SlotBinding>(slots.begin(), slots.begin() + 7));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().chain_text(), "failed to enumerate input devices: the audio server did not answer in time");
    EXPECT_EQ(silent.enumerations(), 1);
    EXPECT_EQ(silent.streams_built(), 0u);
}

TEST(SlottedCapture, CallFailures) {
    {
        FakeAudioHost host;
        auto r = slotted(host, {missing("A"), missing("B"), missing("C")});
        EXPECT_EQ(r.error().chain_text(), "no mic from the saved array is connected (3 slot(s) attempted)");
    }
    {  // the lookup fails: no device opens
        FakeAudioHost host;
        host.add_device(fake_mic("A"));
        host.add_device(fake_mic("B"));
        host.fail_enumeration("server gone");
        auto r = slotted(host, {bound("A"), bound("B")});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain_text(), "failed to enumerate input devices: server gone");
        EXPECT_EQ(host.streams_built(), 0u);
        EXPECT_EQ(host.streams_running(), 0u);
    }
}

// The opens share one deadline that leaves each of them a fair share: the time
// the devices' lookups took does not count against it (a slow server answers
// every new connection late), and a server that answers the streams of a busy
// start one by one still gets to answer the last of them.
TEST(SlottedCapture, EveryOpenGetsAFairShareOfTheDeadline) {
    struct Case {
        const char* name;
        std::chrono::milliseconds enumeration_time;
        std::chrono::milliseconds last_answer;  // when the server answers the last mic's open
        std::size_t live;
    };
    const Case cases[] = {
        {"slow lookups", 300ms, 0ms, 18},
        {"a straggler of a busy start", 0ms, 7000ms, 18},
        {"a server that does not answer", 0ms, 60000ms, 17},
    };
    for (const auto& c : cases) {
        FakeAudioHost host;
        std::vector<SlotBinding> slots;
        for (int i = 0; i < 18; ++i) {
            auto mic = fake_mic("Mic " + std::to_string(i));
            if (i == 17) mic.answer_after = c.last_answer;
            host.add_device(mic);
            slots.push_back(bound("Mic " + std::to_string(i)));
        }
        host.set_enumeration_time(c.enumeration_time);
        cvsb::logging::start_capture();
        auto r = slotted(host, slots);
        cvsb::logging::end_capture();
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain_text();
        std::size_t live = 0;
        for (const auto& slot : r->slots) live += slot.stream != nullptr;
        EXPECT_EQ(live, c.live) << c.name;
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

}  // namespace
}  // namespace cvsb::capture
