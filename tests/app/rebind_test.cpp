#include "app/rebind.hpp"

#include <algorithm>
#include <future>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "capture/inventory_ids.hpp"
#include "log/logging.hpp"
#include "platform/audio_host_fake.hpp"
#include "platform/thread_name.hpp"
#include "registry/registry_fixture.hpp"

namespace cvsb::app {
namespace {

using capture::TrialOpen;

// The lines of `log` that hold every one of `parts`.
std::size_t lines_with(const std::string& log, std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = std::min(log.find('\n', at), log.size());
        const std::string_view line(log.data() + at, end - at);
        n += std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return line.find(p) != line.npos; });
        at = end + 1;
    }
    return n;
}

// A trial that waits this long for samples: the fake host feeds a new stream as
// it starts, or never.
constexpr std::chrono::milliseconds kShortTrial{20};

// A run decision whose accepted requests count as armed watchdogs. The tests
// end a watcher with a Quit, which calls off a restart under way: what counts
// is that a restart was accepted.
struct Decision {
    std::shared_ptr<ui::RunDecision> decision = std::make_shared<ui::RunDecision>();
    std::shared_ptr<std::atomic<int>> armed = std::make_shared<std::atomic<int>>(0);
    Decision() {
        decision->install(ui::RunDecision::Hooks{{}, [armed = armed](std::uint64_t) { ++*armed; }, {}});
    }
    bool restart() const { return armed->load() > 0; }
};

// The log without the decision's own record of a restart called off by the
// Quit that ends a test's watcher.
std::string without_quit(std::string log) {
    const std::string quit = "quit requested — the restart under way is called off";
    for (std::size_t at; (at = log.find(quit)) != std::string::npos;) {
        const std::size_t start = log.rfind('\n', at);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        log.erase(from, log.find('\n', at) + 1 - from);
    }
    return log;
}

// Scripted polls in virtual time: each poll binds the first `counts[k]` slots
// (the last count repeats); trials give `trial_outcome` for every device. The
// watcher ends (as at a Quit) after `sleeps_cap` sleeps.
struct Script : Decision {
    std::vector<std::uint64_t> counts;
    std::size_t next = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    std::size_t sleeps_cap = 800;
    TrialOpen trial_outcome = TrialOpen::Delivers;
    std::vector<std::vector<std::string>> trials;

    RebindOps ops() {
        return RebindOps{
            [this](std::chrono::milliseconds d) {
                sleeps.push_back(d);
                if (sleeps.size() >= sleeps_cap) decision->request_quit();
            },
            [this](const std::vector<registry::ArrayMember>& saved) {
                const std::uint64_t c = counts[std::min(next, counts.size() - 1)];
                ++next;
                std::vector<std::optional<std::string>> bound;
                for (std::size_t k = 0; k < saved.size(); ++k) {
                    bound.push_back(k < c ? std::optional(saved[k].name) : std::nullopt);
                }
                return bound;
            },
            [this](const std::vector<std::string>& devices) {
                trials.push_back(devices);
                return std::vector<TrialOpen>(devices.size(), trial_outcome);
            },
        };
    }
    RebindWatch watch(std::uint64_t bound, std::uint64_t saved, std::uint32_t limit = 720) {
        RebindWatch w;
        w.decision = decision;
        for (std::uint64_t k = 0; k < saved; ++k) w.saved_slots.push_back({"Mic " + std::to_string(k), {}, {}});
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
        std::string log = without_quit(cvsb::logging::end_capture());
        EXPECT_EQ(s.restart(), c.restart) << c.name;
        EXPECT_EQ(s.armed->load(), c.restart ? 1 : 0) << c.name;
        EXPECT_EQ(s.next, c.polls) << c.name << ": no poll once restarting, nor for devices given up";
        for (auto d : s.sleeps) EXPECT_EQ(d, std::chrono::milliseconds(5000)) << c.name;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.find('\n'), log.size() - 1) << c.name << ": exactly one record\n" << log;
    }
}

// While a restart is under way the watcher only waits; once it was given up it
// goes on, and a Quit ends it.
TEST(RebindWatcher, WaitsWhileARestartIsUnderWayAndEndsOnQuit) {
    Script s;
    s.counts = {1};
    ASSERT_EQ(s.decision->request_restart(), std::nullopt);
    RebindOps ops = s.ops();
    ops.sleep = [&](std::chrono::milliseconds) {
        s.sleeps.push_back({});
        if (s.sleeps.size() == 3) {
            s.decision->hand_over(*s.decision->restart_under_way(), [] {
                return ui::RunDecision::Attempt{ui::RunDecision::Handover::GivenUp, "the new copy could not start", {}};
            });
        }
        if (s.sleeps.size() == 5) s.decision->request_quit();
    };
    cvsb::logging::start_capture();
    run_rebind_watcher(s.watch(1, 3), ops);
    cvsb::logging::end_capture();
    EXPECT_EQ(s.sleeps.size(), 5u);
    EXPECT_EQ(s.next, 2u) << "polls only after the restart was given up";
    EXPECT_EQ(s.armed->load(), 1) << "the test's own request";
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
    Script s;
    RebindWatch w = s.watch(1, 3);
    RebindOps ops{
        [](std::chrono::milliseconds) {},
        [thread_name, decision = s.decision](const std::vector<registry::ArrayMember>& saved) {
            thread_name->set_value(platform::current_thread_name());
            decision->request_quit();  // ends the watcher after its next sleep
            return std::vector<std::optional<std::string>>(saved.size());
        },
        [](const std::vector<std::string>& d) { return std::vector<TrialOpen>(d.size(), TrialOpen::Fails); },
    };
    cvsb::logging::start_capture();
    start_rebind_watcher(w, ops);
    EXPECT_EQ(fut.get(), "cvsb-rebind-watch");
    std::string log = cvsb::logging::end_capture();
    EXPECT_NE(log.find("saved mic-array is missing slots — watching for the devices to arrive bound_at_boot=1 poll_secs=5"),
              std::string::npos)
        << log;
}

// A watch over three bound slots whose capture statuses the test can fail or stall.
struct FailingSlots : Script {
    std::vector<std::shared_ptr<capture::SlotStatus>> statuses{std::make_shared<capture::SlotStatus>(),
                                                             std::make_shared<capture::SlotStatus>(),
                                                             std::make_shared<capture::SlotStatus>()};
    RebindWatch failing_watch(std::uint64_t bound = 3, std::uint32_t limit = 720) {
        RebindWatch w = watch(bound, 3, limit);
        w.slot_statuses = statuses;
        w.streaming = {true, true, bound == 3};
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
        if (s.sleeps.size() == 6) s.decision->request_quit();
    };
    cvsb::logging::start_capture();
    run_rebind_watcher(s.failing_watch(), ops);
    const std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(s.next, 3u) << "no enumeration while every stream works";
    EXPECT_TRUE(s.restart());
    EXPECT_EQ(s.armed->load(), 1);
    EXPECT_EQ(s.trials, (std::vector<std::vector<std::string>>{{"Mic 0", "Mic 1", "Mic 2"}}))
        << "one trial of every device the array binds";
    EXPECT_NE(log.find("a mic of the array stopped — watching for it to come back failed_slots=1 poll_secs=5"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("saved mic-array devices are back — restarting to bind them bound_at_boot=3 bound_now=3 "
                       "failed_slots=1"),
              std::string::npos)
        << log;
}

// Devices listed again whose trial stream gets nothing (a session manager that
// links nothing): no restart into a start that would open fewer mics; once a
// trial gets samples, one restart.
TEST(RebindWatcher, DevicesBackAreRestartedForOnlyOnceATrialGetsSamples) {
    FailingSlots s;
    s.counts = {3};
    s.statuses[0]->stream_failed = true;
    s.statuses[1]->stream_failed = true;
    s.statuses[2]->stream_failed = true;
    s.trial_outcome = TrialOpen::Fails;
    RebindOps ops = s.ops();
    ops.sleep = [&](std::chrono::milliseconds) {
        s.sleeps.push_back({});
        if (s.sleeps.size() == 7) s.trial_outcome = TrialOpen::Delivers;
        if (s.sleeps.size() == 12) s.decision->request_quit();
    };
    cvsb::logging::start_capture();
    run_rebind_watcher(s.failing_watch(), ops);
    const std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(s.armed->load(), 1) << log;
    EXPECT_EQ(s.trials.size(), 4u) << "a trial every two polls until one helps";
    EXPECT_NE(log.find("devices of the array are listed, but a trial stream on them gets no samples — not restarting "
                       "yet stalled_channels=0 open_now=0 would_open=0 trial=\"Mic 0: does not open, Mic 1: does not "
                       "open, Mic 2: does not open\""),
              std::string::npos)
        << log;
    EXPECT_EQ(lines_with(log, {"INFO", "devices of the array are listed"}), 1u)
        << "said once while the reason stays\n"
        << log;
}

// After the limit the watcher no longer waits for a device that never came,
// but the capture's own recovery goes on: an audio server restarted an hour
// later (every stream failed, the devices back) is recovered, and a capture
// gone quiet is reopened.
TEST(RebindWatcher, TheCapturesOwnRecoveryOutlivesTheLimit) {
    for (const bool quiet : {false, true}) {
        const char* what = quiet ? "streams gone quiet" : "streams failed";
        FailingSlots s;
        s.counts = {2};  // slot 2's device never arrives
        int at_limit_polls = -1;
        RebindOps ops = s.ops();
        ops.sleep = [&](std::chrono::milliseconds) {
            s.sleeps.push_back({});
            if (s.sleeps.size() == 30) {
                at_limit_polls = static_cast<int>(s.next);
                for (int k = 0; k < 2; ++k) {
                    if (quiet) {
                        s.statuses[k]->state = capture::kSlotAbsent;
                    } else {
                        s.statuses[k]->stream_failed = true;
                    }
                }
            }
            if (s.sleeps.size() == 60) s.decision->request_quit();
        };
        cvsb::logging::start_capture();
        run_rebind_watcher(s.failing_watch(2, 4), ops);
        const std::string log = cvsb::logging::end_capture();
        EXPECT_EQ(at_limit_polls, 4) << what << ": no enumeration for the device given up";
        EXPECT_NE(log.find("saved mic-array devices never arrived — no longer watching bound_at_boot=2 bound_now=2"),
                  std::string::npos)
            << what << "\n"
            << log;
        EXPECT_TRUE(s.restart()) << what << "\n" << log;
        EXPECT_EQ(s.armed->load(), 1) << what;
        EXPECT_NE(log.find(quiet ? "every channel of the capture stopped delivering while its devices are listed"
                                 : "saved mic-array devices are back — restarting to bind them"),
                  std::string::npos)
            << what << "\n"
            << log;
    }
}

TEST(RebindWatcher, AWatchWithStreamsStartsQuietlyWhenEverySlotIsBound) {
    FailingSlots s;
    auto polled = std::make_shared<std::promise<void>>();
    auto fut = polled->get_future();
    RebindOps ops{
        [polled, decision = s.decision](std::chrono::milliseconds) {
            if (decision->next() != ui::RunNext::Quit) {
                decision->request_quit();  // ends the watcher at once
                polled->set_value();
            }
        },
        [](const std::vector<registry::ArrayMember>& saved) {
            return std::vector<std::optional<std::string>>(saved.size(), std::string("Mic"));
        },
        [](const std::vector<std::string>& d) { return std::vector<TrialOpen>(d.size(), TrialOpen::Delivers); },
    };
    cvsb::logging::start_capture();
    start_rebind_watcher(s.failing_watch(), ops);
    fut.get();
    EXPECT_EQ(cvsb::logging::end_capture(), "");
}

class RebindWatchChoice : public testing_support::TempConfig {};

// A capture of one channel per member, bound to the saved members' slots when the
// array is a saved one.
Result<capture::CaptureHandle> start_listed_capture(platform::AudioHost& host,
                                                    const std::vector<registry::ArrayMember>& members,
                                                    const std::vector<capture::InputDeviceInfo>& inventory,
                                                    bool saved_array) {
    capture::CaptureConfig config;
    config.n_channels = static_cast<std::uint8_t>(members.size());
    if (saved_array) config.device_slots = match_saved_members(members, inventory, registry::IdentityFile{});
    return capture::start_capture(host, config);
}

// An enumeration that gets stuck inside the audio library (a restarted server
// kicking its clients) does not hold the watcher: it is abandoned, the poll
// counts as a miss, and the next polls enumerate afresh and see the mic back.
TEST_F(RebindWatchChoice, AnEnumerationStuckInTheAudioLibraryDoesNotHoldTheWatcher) {
    auto host = std::make_shared<platform::FakeAudioHost>();
    host->add_device(platform::fake_mic("Mic A"));
    host->add_device(platform::fake_mic("Mic C"));
    const std::vector<registry::ArrayMember> members = {{"Mic A", std::nullopt, std::nullopt},
                                              {"Mic B", std::nullopt, std::nullopt},
                                              {"Mic C", std::nullopt, std::nullopt}};
    const auto inventory = capture::list_input_devices(*host, util::kCaptureSampleRate);
    Decision d;
    auto watch = make_rebind_watch(members, inventory, nullptr, d.decision);
    ASSERT_TRUE(watch.has_value());
    EXPECT_EQ(watch->bound_at_boot, 2u);

    host->set_enumeration_timeout(std::chrono::milliseconds(50));
    host->hang_enumerations(1);
    RebindOps ops = real_rebind_ops(host, {}, kShortTrial);
    ops.sleep = [host, decision = d.decision, n = 0](std::chrono::milliseconds) mutable {
        if (++n == 1) {
            const std::size_t b = host->add_device(platform::fake_mic("Mic B"));  // back, while the first poll sticks
            host->feed_new_streams(b, true);
        }
        if (n == 20) decision->request_quit();
    };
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
    EXPECT_EQ(d.armed->load(), 1) << log;
    EXPECT_TRUE(d.restart());
    EXPECT_NE(log.find("saved mic-array devices are back — restarting to bind them bound_at_boot=2 bound_now=3"),
              std::string::npos)
        << log;
    EXPECT_GE(host->enumerations(), 4) << "the boot inventory, the stuck poll and two fresh ones";
}

// A capture of two mics on the fake host; the test makes its channels stall
// (as the pipeline publishes) and decides what a trial stream gets.
struct QuietCapture {
    std::shared_ptr<platform::FakeAudioHost> host = std::make_shared<platform::FakeAudioHost>();
    std::size_t a = host->add_device(platform::fake_mic("Mic A"));
    std::size_t b = host->add_device(platform::fake_mic("Mic B"));
    std::optional<capture::CaptureHandle> capture;
    Decision d;
    std::optional<RebindWatch> watch;

    QuietCapture() {
        const auto inventory = capture::list_input_devices(*host, util::kCaptureSampleRate);
        capture::CaptureConfig config;
        config.n_channels = 2;
        auto started = capture::start_capture(*host, config);
        EXPECT_TRUE(started.ok()) << started.error().chain_text();
        capture = std::move(started).value();
        watch = make_rebind_watch(std::nullopt, inventory, &*capture, d.decision);
        EXPECT_TRUE(watch.has_value());
        // What the pipeline publishes: live while samples come, absent once stalled.
        for (const auto& st : *capture->slot_statuses) st->state = capture::kSlotLive;
    }
    const std::vector<std::shared_ptr<capture::SlotStatus>>& statuses() const { return *capture->slot_statuses; }
    // New streams on both devices get samples (or none).
    void feed(bool on) {
        host->feed_new_streams(a, on);
        host->feed_new_streams(b, on);
    }
};

// Channels that stay stalled without failing (the session manager restarted and
// linked nothing) while their devices are listed: the capture is reopened
// through a restart once a trial stream on its devices gets samples, not before
// the program has run a minute, and never into a start that opens fewer mics.
TEST_F(RebindWatchChoice, AQuietCaptureIsReopenedOnlyWhenATrialGetsSamples) {
    struct Case {
        const char* name;
        int quiet_from;          // the poll from which the channels read stalled
        bool one_delivers;       // channel 0 keeps delivering: only channel 1 is quiet
        bool device_gone;        // Mic B is no longer listed
        int feeding_from;        // the sleep from which trial streams get samples; 0: from the start
        bool trial_fails;        // a trial stream does not open at all
        int armed_at;            // -1: no restart
        const char* log;
    };
    const Case cases[] = {
        {"quiet after a minute", 14, false, false, 0, false, 15,
         "every channel of the capture stopped delivering while its devices are listed — reopening the capture "
         "stalled_channels=2"},
        {"quiet from the start: not before a minute", 1, false, false, 0, false, 12, "stalled_channels=2"},
        {"one channel stays quiet", 14, true, false, 0, false, 15,
         "a channel of the capture stopped delivering while its device delivers to a trial stream — reopening the "
         "capture channels=[1] open_now=2"},
        {"a device is gone: a new start would open fewer mics", 14, false, true, 0, false, -1,
         "new start would open fewer mics than are open now — not reopening stalled_channels=2 open_now=2 "
         "would_open=1 trial=\"Mic A: delivers\""},
        {"trial streams get nothing: no reopening", 14, false, false, 1000, false, -1,
         "channels of the capture stay stalled, but a trial stream on their devices gets no samples either — not "
         "reopening stalled_channels=2 open_now=2 would_open=2 trial=\"Mic A: opens, no samples, Mic B: opens, no "
         "samples\""},
        {"trial streams do not open: no reopening", 14, false, false, 0, true, -1,
         "would_open=0 trial=\"Mic A: does not open, Mic B: does not open\""},
        {"delivering again: one reopening a minute after the last trial", 14, false, false, 20, false, 27,
         "gets no samples either — not reopening"},
    };
    for (const auto& c : cases) {
        cvsb::logging::start_capture();
        QuietCapture q;
        q.feed(c.feeding_from == 0);
        if (c.trial_fails) {
            auto broken = platform::fake_mic("Mic A");
            broken.build_error = "the audio server did not answer in time";
            q.host->set_profile(q.a, broken);
            broken.name = "Mic B";
            q.host->set_profile(q.b, broken);
        }
        int sleeps = 0;
        int armed_at = -1;
        q.d.decision->install(ui::RunDecision::Hooks{{}, [&](std::uint64_t) { armed_at = sleeps; }, {}});
        RebindOps ops = real_rebind_ops(q.host, {}, kShortTrial);
        ops.sleep = [&](std::chrono::milliseconds) {
            ++sleeps;
            if (sleeps == c.quiet_from) {
                for (std::size_t i = 0; i < q.statuses().size(); ++i) {
                    if (!(c.one_delivers && i == 0)) q.statuses()[i]->state = capture::kSlotAbsent;
                }
                if (c.device_gone) q.host->remove_device(q.b);
            }
            if (sleeps == c.feeding_from) q.feed(true);
            if (c.one_delivers) q.host->deliver(*q.host->stream_of("Mic A"), std::vector<float>(480, 0.1f));
            if (sleeps == 40) q.d.decision->request_quit();  // ends the watch
        };
        run_rebind_watcher(std::move(*q.watch), ops);
        const std::string log = cvsb::logging::end_capture();
        EXPECT_EQ(armed_at, c.armed_at) << c.name << "\n" << log;
        EXPECT_EQ(lines_with(log, {"WARN", "reopening the capture"}), c.armed_at >= 0 ? 1u : 0u) << c.name << "\n" << log;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << "\n" << log;
    }
}

// A mic that was connected but did not open at start (a busy or slow server)
// is watched like one whose stream failed: once its device opens and delivers,
// the next decision restarts the program; while it still does not open,
// nothing restarts.
TEST_F(RebindWatchChoice, AMicThatDidNotOpenAtStartIsTriedAgainOnceItOpens) {
    for (const bool saved_array : {true, false}) {
        const char* what = saved_array ? "saved array" : "automatic array";
        auto host = std::make_shared<platform::FakeAudioHost>();
        const std::size_t a = host->add_device(platform::fake_mic("Mic A"));
        auto busy = platform::fake_mic("Mic B");
        busy.build_error = "the audio server did not answer in time";
        const std::size_t b = host->add_device(busy);
        const std::size_t c = host->add_device(platform::fake_mic("Mic C"));
        const std::vector<registry::ArrayMember> members = {{"Mic A", std::nullopt, std::nullopt},
                                                  {"Mic B", std::nullopt, std::nullopt},
                                                  {"Mic C", std::nullopt, std::nullopt}};
        const auto inventory = capture::list_input_devices(*host, util::kCaptureSampleRate);
        cvsb::logging::start_capture();
        auto capture = start_listed_capture(*host, members, inventory, saved_array);
        ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
        for (const std::size_t id : {a, b, c}) host->feed_new_streams(id, true);

        Decision d;
        auto watch = make_rebind_watch(saved_array ? std::optional(members) : std::nullopt, inventory, &*capture, d.decision);
        ASSERT_TRUE(watch.has_value()) << what;
        EXPECT_EQ(watch->failed_opens, (std::vector<FailedOpen>{{"Mic B", 1}})) << what;

        int sleeps = 0;
        int armed_at = -1;
        d.decision->install(ui::RunDecision::Hooks{{}, [&](std::uint64_t) { armed_at = sleeps; }, {}});
        RebindOps ops = real_rebind_ops(host, {}, kShortTrial);
        ops.sleep = [&](std::chrono::milliseconds) {
            ++sleeps;
            if (sleeps == 4) {
                host->set_profile(b, platform::fake_mic("Mic B"));  // the server answers again
                host->feed_new_streams(b, true);
            }
            if (sleeps == 12) d.decision->request_quit();  // ends the watch
        };
        watch->limit = 100;
        run_rebind_watcher(std::move(*watch), ops);
        const std::string log = cvsb::logging::end_capture();
        EXPECT_EQ(armed_at, 4) << what << ": at the first decision once it opens\n" << log;
        EXPECT_NE(log.find("devices of the array are listed, but a trial stream on them gets no samples — not "
                           "restarting yet"),
                  std::string::npos)
            << what << ": while it does not open\n"
            << log;
        EXPECT_NE(log.find("saved mic-array devices are back — restarting to bind them"), std::string::npos)
            << what << "\n" << log;
    }
}

// A mic that cannot run at 48000 Hz is listed but not usable: it is no reason
// to try trial streams while every other mic delivers. In the automatic array
// it is not watched at all; a member of the saved array is tried again only
// once the listing finds it usable (its rate set to 48000 Hz).
TEST_F(RebindWatchChoice, AMicThatCannotRunAt48kIsNoReasonForTrials) {
    for (const bool saved_array : {true, false}) {
        const char* what = saved_array ? "saved array" : "automatic array";
        auto host = std::make_shared<platform::FakeAudioHost>();
        const std::size_t a = host->add_device(platform::fake_mic("Mic A"));
        auto cd = platform::fake_mic("CD Mic");
        cd.configs = {platform::fake_f32_range(1, 44100, 44100)};
        const std::size_t c = host->add_device(cd);
        const std::size_t b = host->add_device(platform::fake_mic("Mic B"));
        for (const std::size_t id : {a, b, c}) host->feed_new_streams(id, true);
        const std::vector<registry::ArrayMember> members = {{"Mic A", std::nullopt, std::nullopt},
                                                            {"CD Mic", std::nullopt, std::nullopt},
                                                            {"Mic B", std::nullopt, std::nullopt}};
        const auto inventory = capture::list_input_devices(*host, util::kCaptureSampleRate);
        cvsb::logging::start_capture();
        auto capture = start_listed_capture(*host, members, inventory, saved_array);
        ASSERT_TRUE(capture.ok()) << capture.error().chain_text();

        Decision d;
        auto watch =
            make_rebind_watch(saved_array ? std::optional(members) : std::nullopt, inventory, &*capture, d.decision);
        ASSERT_TRUE(watch.has_value()) << what;
        int sleeps = 0;
        int armed_at = -1;
        int trials = 0;
        d.decision->install(ui::RunDecision::Hooks{{}, [&](std::uint64_t) { armed_at = sleeps; }, {}});
        RebindOps ops = real_rebind_ops(host, {}, kShortTrial);
        ops.trial = [&trials, trial = ops.trial](const std::vector<std::string>& devices) {
            ++trials;
            return trial(devices);
        };
        ops.sleep = [&](std::chrono::milliseconds) {
            ++sleeps;
            if (sleeps == 20) host->set_profile(c, platform::fake_mic("CD Mic"));  // its rate set to 48000 Hz
            if (sleeps == 30) d.decision->request_quit();                          // ends the watch
        };
        run_rebind_watcher(std::move(*watch), ops);
        const std::string log = cvsb::logging::end_capture();
        EXPECT_EQ(log.find("gets no samples"), std::string::npos) << what << "\n" << log;
        if (saved_array) {
            EXPECT_EQ(trials, 1) << what << ": one trial, once it can run at 48000 Hz\n" << log;
            EXPECT_EQ(armed_at, 21) << what << ": at the first decision once it is usable\n" << log;
        } else {
            EXPECT_EQ(trials, 0) << what << "\n" << log;
            EXPECT_EQ(armed_at, -1) << what << "\n" << log;
            EXPECT_EQ(log.find("did not open — trying them again"), std::string::npos) << what << "\n" << log;
        }
    }
}

TEST_F(RebindWatchChoice, SavedArrayWithItsStatusesOrTheAutomaticArraysDevices) {
    Decision d;
    const std::vector<capture::InputDeviceInfo> inventory = {{"Mic A", std::nullopt, 1, true},
                                                           {"Box", std::nullopt, 4, true}};
    auto statuses = std::make_shared<std::vector<std::shared_ptr<capture::SlotStatus>>>();
    auto cells = std::make_shared<std::vector<std::shared_ptr<capture::TimingCell>>>();
    auto channels = std::make_shared<std::vector<capture::ChannelDescriptor>>();
    for (std::uint8_t i = 0; i < 2; ++i) {
        statuses->push_back(std::make_shared<capture::SlotStatus>());
        cells->push_back(std::make_shared<capture::TimingCell>());
        capture::ChannelDescriptor desc;
        desc.device_uid = i == 0 ? "Mic A" : "Box";
        desc.product = desc.device_uid;
        desc.channel = i;
        channels->push_back(desc);
    }
    capture::CaptureHandle capture;
    capture.channels = channels;
    capture.slot_statuses = statuses;
    capture.timing_cells = cells;
    capture.topology = capture::CaptureTopology::MultiDevice;

    // A saved array of three, two connected, opened from the array.
    const std::vector<registry::ArrayMember> saved = {{"Mic A", std::nullopt, std::nullopt},
                                            {"Mic B", std::nullopt, std::nullopt},
                                            {"Box", std::nullopt, std::nullopt}};
    capture.from_saved_array = true;
    auto w = make_rebind_watch(saved, inventory, &capture, d.decision);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->saved_slots, saved);
    EXPECT_EQ(w->saved_count, 3u);
    EXPECT_EQ(w->bound_at_boot, 2u);
    EXPECT_EQ(w->slot_statuses, *statuses);
    EXPECT_EQ(w->timing_cells, *cells);

    // The saved array did not open (automatic capture instead): its slots only.
    capture.from_saved_array = false;
    w = make_rebind_watch(saved, inventory, &capture, d.decision);
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->slot_statuses.empty());
    // Its slots that bound did not open: they are tried again once their devices open.
    EXPECT_EQ(w->unopened_slots, 2u);
    EXPECT_EQ(w->failed_opens, (std::vector<FailedOpen>{{"Mic A", 1}, {"Box", 1}}));

    // No saved array: the automatic capture's devices.
    w = make_rebind_watch(std::nullopt, inventory, &capture, d.decision);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->saved_slots, (std::vector<registry::ArrayMember>{{"Mic A", std::nullopt, std::nullopt},
                                                        {"Box", std::nullopt, std::nullopt}}));
    EXPECT_EQ(w->bound_at_boot, 2u);
    EXPECT_EQ(w->slot_statuses, *statuses);
    EXPECT_EQ(w->timing_cells, *cells);

    // One multi-channel interface: one device to watch.
    capture.topology = capture::CaptureTopology::SingleMultiChannelDevice;
    (*channels)[0].product = "Box";
    w = make_rebind_watch(std::nullopt, inventory, &capture, d.decision);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->saved_slots, (std::vector<registry::ArrayMember>{{"Box", std::nullopt, std::nullopt}}));
    EXPECT_EQ(w->slot_statuses.size(), 1u);

    // Neither an array nor a capture.
    EXPECT_FALSE(make_rebind_watch(std::nullopt, inventory, nullptr, d.decision).has_value());
}

}  // namespace
}  // namespace cvsb::app
