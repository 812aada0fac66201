#include "app/rebind.hpp"

#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "capture/inventory_ids.hpp"
#include "log/logging.hpp"
#include "platform/audio_host_fake.hpp"
#include "platform/thread_name.hpp"
#include "registry/registry_fixture.hpp"

namespace cvsb {
namespace {

// Scripted polls in virtual time: each poll returns the next count; the last one repeats.
struct Script {
    std::vector<std::uint64_t> counts;
    std::size_t next = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    int armed = 0;
    std::shared_ptr<std::atomic<bool>> restart = std::make_shared<std::atomic<bool>>(false);

    RebindOps ops() {
        return RebindOps{
            [this](std::chrono::milliseconds d) { sleeps.push_back(d); },
            [this](const std::vector<ArrayMember>&) {
                std::uint64_t c = counts[std::min(next, counts.size() - 1)];
                ++next;
                return c;
            },
            [this] { ++armed; },
        };
    }
    RebindWatch watch(std::uint64_t bound, std::uint64_t saved, std::uint32_t limit = 720) {
        RebindWatch w;
        w.restart_requested = restart;
        w.bound_at_boot = bound;
        w.saved_count = saved;
        w.limit = limit;
        return w;
    }
};

TEST(RebindWatcher, RestartsOnlyAfterTwoPollsInARowAboveTheBootCount) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> counts;
        std::uint32_t limit;
        bool restart;
        std::size_t polls;
        const char* log;
    };
    const Case cases[] = {
        {"device back", {2, 2}, 720, true, 2,
         "saved mic-array devices are back — restarting to bind them bound_at_boot=1 bound_now=2"},
        {"plugged then pulled", {2, 1, 2, 2}, 720, true, 4, "bound_now=2"},
        {"flapping never restarts", {2, 1}, 6, false, 6,
         "saved mic-array devices never arrived — no longer watching bound_at_boot=1 bound_now=1"},
        {"replacement keeps the count", {1}, 720, false, 720, "never arrived — no longer watching bound_at_boot=1 bound_now=1"},
        {"enumeration failed", {0}, 3, false, 3, "bound_now=0"},
        {"second hit on the last poll", {1, 2, 2}, 3, true, 3, "are back"},
    };
    for (const auto& c : cases) {
        Script s;
        s.counts = c.counts;
        cvsb::logging::start_capture();
        run_rebind_watcher(s.watch(1, 3, c.limit), s.ops());
        std::string log = cvsb::logging::end_capture();
        EXPECT_EQ(s.restart->load(), c.restart) << c.name;
        EXPECT_EQ(s.armed, c.restart ? 1 : 0) << c.name;
        EXPECT_EQ(s.next, c.polls) << c.name;
        EXPECT_EQ(s.sleeps.size(), c.polls) << c.name;
        for (auto d : s.sleeps) EXPECT_EQ(d, std::chrono::milliseconds(5000)) << c.name;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.find('\n'), log.size() - 1) << c.name << ": exactly one record\n" << log;
    }
}

TEST(RebindWatcher, EndsSilentlyAfterTheSleepOnceARestartWasRequested) {
    Script s;
    s.counts = {3};
    s.restart->store(true);
    cvsb::logging::start_capture();
    run_rebind_watcher(s.watch(1, 3), s.ops());
    EXPECT_EQ(cvsb::logging::end_capture(), "");
    EXPECT_EQ(s.sleeps.size(), 1u);
    EXPECT_EQ(s.next, 0u);
    EXPECT_EQ(s.armed, 0);
}

TEST(RebindWatcher, StartsOnlyWhenSlotsAreMissing) {
    struct Case {
        std::uint64_t bound, saved;
    };
    for (const auto& c : {Case{0, 0}, Case{3, 3}, Case{4, 3}}) {
        Script s;
        s.counts = {0};
        cvsb::logging::start_capture();
        start_rebind_watcher(s.watch(c.bound, c.saved), s.ops());
        EXPECT_EQ(cvsb::logging::end_capture(), "") << c.bound << "/" << c.saved;
    }

    // A missing slot: the INFO, then the named thread polls.
    auto thread_name = std::make_shared<std::promise<std::string>>();
    auto fut = thread_name->get_future();
    auto restart = std::make_shared<std::atomic<bool>>(false);
    RebindWatch w;
    w.restart_requested = restart;
    w.bound_at_boot = 1;
    w.saved_count = 3;
    RebindOps ops{
        [](std::chrono::milliseconds) {},
        [thread_name, restart](const std::vector<ArrayMember>&) -> std::uint64_t {
            thread_name->set_value(platform::current_thread_name());
            restart->store(true);  // ends the watcher after its next sleep
            return 1;
        },
        [] {},
    };
    cvsb::logging::start_capture();
    start_rebind_watcher(w, ops);
    EXPECT_EQ(fut.get(), "cvsb-rebind-watch");
    std::string log = cvsb::logging::end_capture();
    EXPECT_NE(log.find("saved mic-array is missing slots — watching for the devices to arrive bound_at_boot=1 poll_secs=5"),
              std::string::npos)
        << log;
}

// A watch over three bound slots whose capture statuses the test can fail.
struct FailingSlots : Script {
    std::vector<std::shared_ptr<audio::SlotStatus>> statuses{std::make_shared<audio::SlotStatus>(),
                                                             std::make_shared<audio::SlotStatus>(),
                                                             std::make_shared<audio::SlotStatus>()};
    RebindWatch failing_watch() {
        RebindWatch w = watch(3, 3);
        w.slot_statuses = statuses;
        return w;
    }
};

TEST(RebindWatcher, SlotWhoseStreamFailedRelaunchesOnceItsDeviceIsBack) {
    FailingSlots s;
    s.counts = {2, 3, 3};  // gone, then back twice
    // The stream of slot 1 fails during the second sleep.
    RebindOps ops = s.ops();
    ops.sleep = [&s](std::chrono::milliseconds d) {
        s.sleeps.push_back(d);
        if (s.sleeps.size() == 2) s.statuses[1]->stream_failed = true;
    };
    cvsb::logging::start_capture();
    run_rebind_watcher(s.failing_watch(), ops);
    const std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(s.sleeps.size(), 4u);
    EXPECT_EQ(s.next, 3u) << "no enumeration while every stream works";
    EXPECT_TRUE(s.restart->load());
    EXPECT_EQ(s.armed, 1);
    EXPECT_NE(log.find("a mic of the array stopped — watching for it to come back failed_slots=1 poll_secs=5"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("saved mic-array devices are back — restarting to bind them bound_at_boot=3 bound_now=3 "
                       "failed_slots=1"),
              std::string::npos)
        << log;
}

TEST(RebindWatcher, FailedSlotWhoseDeviceStaysAwayGivesUpAfterTheLimit) {
    FailingSlots s;
    s.counts = {2};
    s.statuses[0]->stream_failed = true;
    RebindWatch w = s.failing_watch();
    w.limit = 4;
    cvsb::logging::start_capture();
    run_rebind_watcher(std::move(w), s.ops());
    const std::string log = cvsb::logging::end_capture();
    EXPECT_FALSE(s.restart->load());
    EXPECT_EQ(s.next, 4u);
    EXPECT_NE(log.find("saved mic-array devices never arrived — no longer watching bound_at_boot=3 bound_now=2"),
              std::string::npos)
        << log;
}

TEST(RebindWatcher, AWatchWithStreamsStartsQuietlyWhenEverySlotIsBound) {
    FailingSlots s;
    auto polled = std::make_shared<std::promise<void>>();
    auto fut = polled->get_future();
    auto restart = s.restart;
    RebindOps ops{
        [polled, restart](std::chrono::milliseconds) {
            if (!restart->exchange(true)) polled->set_value();  // ends the watcher at once
        },
        [](const std::vector<ArrayMember>&) -> std::uint64_t { return 3; },
        [] {},
    };
    cvsb::logging::start_capture();
    start_rebind_watcher(s.failing_watch(), ops);
    fut.get();
    EXPECT_EQ(cvsb::logging::end_capture(), "");
}

class RebindWatchChoice : public testing_support::TempConfig {};

// An enumeration that gets stuck inside the audio library (a restarted server
// kicking its clients) does not hold the watcher: it is abandoned, the poll
// counts as a miss, and the next polls enumerate afresh and see the mic back.
TEST_F(RebindWatchChoice, AnEnumerationStuckInTheAudioLibraryDoesNotHoldTheWatcher) {
    auto host = std::make_shared<platform::FakeAudioHost>();
    host->add_device(platform::fake_mic("Mic A"));
    host->add_device(platform::fake_mic("Mic C"));
    const std::vector<ArrayMember> members = {{"Mic A", std::nullopt, std::nullopt},
                                              {"Mic B", std::nullopt, std::nullopt},
                                              {"Mic C", std::nullopt, std::nullopt}};
    const auto inventory = audio::list_input_devices(*host, audio::kCaptureSampleRate);
    auto restart = std::make_shared<std::atomic<bool>>(false);
    auto watch = make_rebind_watch(members, inventory, nullptr, restart);
    ASSERT_TRUE(watch.has_value());
    EXPECT_EQ(watch->bound_at_boot, 2u);

    host->set_enumeration_timeout(std::chrono::milliseconds(50));
    host->hang_enumerations(1);
    auto armed = std::make_shared<std::atomic<int>>(0);
    RebindOps ops = real_rebind_ops(host);
    ops.sleep = [host, n = 0](std::chrono::milliseconds) mutable {
        if (++n == 1) host->add_device(platform::fake_mic("Mic B"));  // back, while the first poll sticks
    };
    ops.arm_watchdog = [armed] { ++*armed; };
    ops.restart_refused = {};
    ops.outlives_restart_requests = false;
    watch->limit = 10;
    cvsb::logging::start_capture();
    auto done = std::async(std::launch::async, [w = std::move(*watch), ops]() mutable { run_rebind_watcher(std::move(w), ops); });
    const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    host->release_hung_enumerations();
    if (!ended) done.wait();
    const std::string log = cvsb::logging::end_capture();
    ASSERT_TRUE(ended) << "the watcher is held by a stuck enumeration\n" << log;
    EXPECT_NE(log.find("input-device enumeration failed error=the audio server did not answer in time"),
              std::string::npos)
        << log;
    EXPECT_EQ(armed->load(), 1) << log;
    EXPECT_TRUE(restart->load());
    EXPECT_NE(log.find("saved mic-array devices are back — restarting to bind them bound_at_boot=2 bound_now=3"),
              std::string::npos)
        << log;
    EXPECT_GE(host->enumerations(), 4) << "the boot inventory, the stuck poll and two fresh ones";
}

// Streams that go quiet without failing (the session manager restarted and
// linked nothing) while their devices are still listed: the capture is reopened
// through a restart, not before the program has run a minute, and not while a
// channel still delivers or a device is gone.
TEST_F(RebindWatchChoice, AQuietCaptureWhoseDevicesAreListedIsReopened) {
    struct Case {
        const char* name;
        int quiet_from;          // the poll from which every channel reads stalled
        bool one_delivers;       // one channel keeps delivering
        bool device_gone;        // a device of the capture is no longer listed
        int armed_at;            // -1: no restart
    };
    const Case cases[] = {
        {"quiet after a minute", 14, false, false, 15},
        {"quiet from the start: not before a minute", 1, false, false, 12},
        {"one channel still delivers", 14, true, false, -1},
        {"a device is gone", 14, false, true, -1},
    };
    for (const auto& c : cases) {
        auto host = std::make_shared<platform::FakeAudioHost>();
        host->add_device(platform::fake_mic("Mic A"));
        const std::size_t b = host->add_device(platform::fake_mic("Mic B"));
        const auto inventory = audio::list_input_devices(*host, audio::kCaptureSampleRate);
        audio::CaptureConfig config;
        config.n_channels = 2;
        cvsb::logging::start_capture();
        auto capture = audio::start_capture(*host, config);
        ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
        auto restart = std::make_shared<std::atomic<bool>>(false);
        auto watch = make_rebind_watch(std::nullopt, inventory, &*capture, restart);
        ASSERT_TRUE(watch.has_value());
        const auto statuses = *capture->slot_statuses;
        // What the pipeline publishes: live while samples come, absent once stalled.
        for (const auto& st : statuses) st->state = audio::kSlotLive;

        int sleeps = 0;
        int armed = 0;
        int armed_at = -1;
        RebindOps ops = real_rebind_ops(host);
        ops.sleep = [&](std::chrono::milliseconds) {
            ++sleeps;
            if (sleeps == c.quiet_from) {
                for (std::size_t i = 0; i < statuses.size(); ++i) {
                    if (!(c.one_delivers && i == 0)) statuses[i]->state = audio::kSlotAbsent;
                }
                if (c.device_gone) host->remove_device(b);
            }
            if (sleeps == 30) restart->store(true);  // ends the watch
        };
        ops.arm_watchdog = [&] {
            ++armed;
            armed_at = sleeps;
        };
        ops.restart_refused = {};
        ops.outlives_restart_requests = false;
        run_rebind_watcher(std::move(*watch), ops);
        const std::string log = cvsb::logging::end_capture();
        EXPECT_EQ(armed, c.armed_at < 0 ? 0 : 1) << c.name << "\n" << log;
        EXPECT_EQ(armed_at, c.armed_at) << c.name;
        const bool warned =
            log.find("WARN") != std::string::npos &&
            log.find("every channel of the capture stopped delivering while its devices are listed — reopening the "
                     "capture stalled_channels=2") != std::string::npos;
        EXPECT_EQ(warned, c.armed_at >= 0) << c.name << "\n" << log;
    }
}

// A mic that was connected but did not open at start (a busy or slow server)
// is watched like one whose stream failed: once its device opens, two polls in
// a row restart the program; while it still does not open, nothing restarts.
TEST_F(RebindWatchChoice, AMicThatDidNotOpenAtStartIsTriedAgainOnceItOpens) {
    for (const bool saved_array : {true, false}) {
        const char* what = saved_array ? "saved array" : "automatic array";
        auto host = std::make_shared<platform::FakeAudioHost>();
        host->add_device(platform::fake_mic("Mic A"));
        auto busy = platform::fake_mic("Mic B");
        busy.build_error = "the audio server did not answer in time";
        const std::size_t b = host->add_device(busy);
        host->add_device(platform::fake_mic("Mic C"));
        const std::vector<ArrayMember> members = {{"Mic A", std::nullopt, std::nullopt},
                                                  {"Mic B", std::nullopt, std::nullopt},
                                                  {"Mic C", std::nullopt, std::nullopt}};
        const auto inventory = audio::list_input_devices(*host, audio::kCaptureSampleRate);
        audio::CaptureConfig config;
        config.n_channels = 3;
        if (saved_array) config.device_slots = match_saved_members(members, inventory, IdentityFile{});
        cvsb::logging::start_capture();
        auto capture = audio::start_capture(*host, config);
        ASSERT_TRUE(capture.ok()) << capture.error().chain_text();

        auto restart = std::make_shared<std::atomic<bool>>(false);
        auto watch = make_rebind_watch(saved_array ? std::optional(members) : std::nullopt, inventory, &*capture, restart);
        ASSERT_TRUE(watch.has_value()) << what;
        EXPECT_EQ(watch->failed_opens, (std::vector<FailedOpen>{{"Mic B", 1}})) << what;

        int sleeps = 0;
        int armed = 0;
        int armed_at = -1;
        RebindOps ops = real_rebind_ops(host);
        ops.sleep = [&](std::chrono::milliseconds) {
            ++sleeps;
            if (sleeps == 4) host->set_profile(b, platform::fake_mic("Mic B"));  // the server answers again
            if (sleeps == 12) restart->store(true);                            // ends the watch
        };
        ops.arm_watchdog = [&] {
            ++armed;
            armed_at = sleeps;
        };
        ops.restart_refused = {};
        ops.outlives_restart_requests = false;
        watch->limit = 100;
        run_rebind_watcher(std::move(*watch), ops);
        const std::string log = cvsb::logging::end_capture();
        EXPECT_EQ(armed, 1) << what << "\n" << log;
        EXPECT_EQ(armed_at, 5) << what << ": two polls once it opens";
        EXPECT_TRUE(restart->load()) << what;
        EXPECT_NE(log.find("saved mic-array devices are back — restarting to bind them"), std::string::npos)
            << what << "\n" << log;
    }
}

TEST_F(RebindWatchChoice, SavedArrayWithItsStatusesOrTheAutomaticArraysDevices) {
    auto restart = std::make_shared<std::atomic<bool>>(false);
    const std::vector<audio::InputDeviceInfo> inventory = {{"Mic A", std::nullopt, 1, true},
                                                           {"Box", std::nullopt, 4, true}};
    auto statuses = std::make_shared<std::vector<std::shared_ptr<audio::SlotStatus>>>();
    auto channels = std::make_shared<std::vector<audio::ChannelDescriptor>>();
    for (std::uint8_t i = 0; i < 2; ++i) {
        statuses->push_back(std::make_shared<audio::SlotStatus>());
        audio::ChannelDescriptor d;
        d.device_uid = i == 0 ? "Mic A" : "Box";
        d.product = d.device_uid;
        d.channel = i;
        channels->push_back(d);
    }
    audio::CaptureHandle capture;
    capture.channels = channels;
    capture.slot_statuses = statuses;
    capture.topology = audio::CaptureTopology::MultiDevice;

    // A saved array of three, two connected, opened from the array.
    const std::vector<ArrayMember> saved = {{"Mic A", std::nullopt, std::nullopt},
                                            {"Mic B", std::nullopt, std::nullopt},
                                            {"Box", std::nullopt, std::nullopt}};
    capture.from_saved_array = true;
    auto w = make_rebind_watch(saved, inventory, &capture, restart);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->saved_slots, saved);
    EXPECT_EQ(w->saved_count, 3u);
    EXPECT_EQ(w->bound_at_boot, 2u);
    EXPECT_EQ(w->slot_statuses, *statuses);

    // The saved array did not open (automatic capture instead): its slots only.
    capture.from_saved_array = false;
    w = make_rebind_watch(saved, inventory, &capture, restart);
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->slot_statuses.empty());
    // Its slots that bound did not open: they are tried again once their devices open.
    EXPECT_EQ(w->unopened_slots, 2u);
    EXPECT_EQ(w->failed_opens, (std::vector<FailedOpen>{{"Mic A", 1}, {"Box", 1}}));

    // No saved array: the automatic capture's devices.
    w = make_rebind_watch(std::nullopt, inventory, &capture, restart);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->saved_slots, (std::vector<ArrayMember>{{"Mic A", std::nullopt, std::nullopt},
                                                        {"Box", std::nullopt, std::nullopt}}));
    EXPECT_EQ(w->bound_at_boot, 2u);
    EXPECT_EQ(w->slot_statuses, *statuses);

    // One multi-channel interface: one device to watch.
    capture.topology = audio::CaptureTopology::SingleMultiChannelDevice;
    (*channels)[0].product = "Box";
    w = make_rebind_watch(std::nullopt, inventory, &capture, restart);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->saved_slots, (std::vector<ArrayMember>{{"Box", std::nullopt, std::nullopt}}));
    EXPECT_EQ(w->slot_statuses.size(), 1u);

    // Neither an array nor a capture.
    EXPECT_FALSE(make_rebind_watch(std::nullopt, inventory, nullptr, restart).has_value());
}

}  // namespace
}  // namespace cvsb
