#include "app/rebind.hpp"

#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "platform/thread_name.hpp"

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

}  // namespace
}  // namespace cvsb
