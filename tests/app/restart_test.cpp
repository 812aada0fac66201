#include "app/restart.hpp"

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/portable.hpp"

#include "log/logging.hpp"
#include "platform/thread_name.hpp"

namespace cvsb {
namespace {

struct FakeRelaunch {
    Result<std::string> exe = std::string("/opt/cvsb/corvella-sonobridge");
    Result<int> spawn_result = 4242;
    std::vector<std::string> env = {"A=1"};
    std::mutex mu;
    int spawns = 0;
    std::string spawned_exe;
    std::vector<std::string> spawned_env;

    RelaunchOps ops() {
        return RelaunchOps{
            [this] { return exe; },
            [this] { return env; },
            [this](const std::string& e, const std::vector<std::string>& v) -> Result<int> {
                std::lock_guard lock(mu);
                ++spawns;
                spawned_exe = e;
                spawned_env = v;
                return spawn_result;
            },
        };
    }
};

TEST(Relaunch, StartsAtMostOneChildWhateverTheOutcome) {
    struct Case {
        const char* name;
        bool exe_ok;
        bool spawn_ok;
        int expected_spawns;
        const char* expected_log;
    };
    const Case cases[] = {
        {"success", true, true, 1, "helper relaunched to apply the new mic-array selection pid=4242"},
        {"no exe", false, true, 0, "current_exe unavailable — start the helper manually error=gone (os error 2)"},
        {"spawn fails", true, false, 1, "relaunch failed — start the helper manually error=denied (os error 13)"},
    };
    platform::set_thread_name("main");
    for (const auto& c : cases) {
        FakeRelaunch fake;
        if (!c.exe_ok) fake.exe = Error("gone (os error 2)");
        if (!c.spawn_ok) fake.spawn_result = Error("denied (os error 13)");
        std::atomic<bool> once{false};
        cvsb::logging::start_capture();
        relaunch_once(once, fake.ops());
        relaunch_once(once, fake.ops());  // a second request is a no-op, even after a failure
        std::string log = cvsb::logging::end_capture();
        EXPECT_EQ(fake.spawns, c.expected_spawns) << c.name;
        EXPECT_NE(log.find(c.expected_log), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.find('\n'), log.size() - 1) << c.name << ": exactly one record\n" << log;
        EXPECT_TRUE(once.load()) << c.name;
    }
}

TEST(Relaunch, ConcurrentRequestsStartExactlyOneChild) {
    FakeRelaunch fake;
    std::atomic<bool> once{false};
    auto ops = fake.ops();
    cvsb::logging::start_capture();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { relaunch_once(once, ops); });
    for (auto& t : threads) t.join();
    cvsb::logging::end_capture();
    EXPECT_EQ(fake.spawns, 1);
}

TEST(Relaunch, RealOpsStartOwnExecutableWithoutArgumentsAndWithoutTheTestVariable) {
    cvsb::testing::set_env(kTestRestartEnv, "1500");
    cvsb::testing::set_env("CVSB_RELAUNCH_TEST_KEEP", "yes");
    auto real = real_relaunch_ops();
    auto exe = real.current_exe();
    ASSERT_TRUE(exe.ok());
    EXPECT_NE(exe->find("cvsb_tests"), std::string::npos);
    auto env = real.environment();
    bool kept = false;
    for (const auto& e : env) {
        EXPECT_NE(e.rfind(std::string(kTestRestartEnv) + "=", 0), 0u) << e;
        if (e == "CVSB_RELAUNCH_TEST_KEEP=yes") kept = true;
    }
    EXPECT_TRUE(kept);
    cvsb::testing::unset_env(kTestRestartEnv);
    cvsb::testing::unset_env("CVSB_RELAUNCH_TEST_KEEP");
}

TEST(RestartWatchdog, SleepsTheGraceThenWarnsRelaunchesAndExits) {
    std::vector<std::string> steps;
    std::chrono::milliseconds slept{0};
    WatchdogOps ops{
        [&](std::chrono::milliseconds d) {
            slept = d;
            steps.push_back("sleep");
        },
        [&] { steps.push_back("relaunch"); },
        [&] { steps.push_back("exit"); },
    };
    cvsb::logging::start_capture();
    restart_watchdog_steps(kRestartGrace, ops);
    std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(slept, std::chrono::milliseconds(4000));
    EXPECT_EQ(steps, (std::vector<std::string>{"sleep", "relaunch", "exit"}));
    EXPECT_NE(log.find("WARN"), std::string::npos);
    EXPECT_NE(log.find("clean shutdown did not finish in time — forcing relaunch grace_ms=4000"), std::string::npos)
        << log;
}

TEST(RestartWatchdog, RunsDetachedOnItsNamedThread) {
    auto name = std::make_shared<std::promise<std::string>>();
    auto fut = name->get_future();
    spawn_watchdog_thread([name] { name->set_value(platform::current_thread_name()); });
    EXPECT_EQ(fut.get(), "cvsb-restart-watchdog");
}

}  // namespace
}  // namespace cvsb
