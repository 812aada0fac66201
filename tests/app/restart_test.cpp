#include "app/restart.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/portable.hpp"

#include "log/logging.hpp"
#include "platform/process.hpp"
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
    // The successor learns whom to wait for; an inherited value is replaced.
    EXPECT_EQ(std::count(env.begin(), env.end(),
                         std::string(kPredecessorEnv) + "=" + std::to_string(platform::current_pid())),
              1);
    cvsb::testing::set_env(kPredecessorEnv, "1");
    env = real.environment();
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.rfind(std::string(kPredecessorEnv) + "=", 0) == 0; }),
              1);
    cvsb::testing::unset_env(kPredecessorEnv);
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
        [&] {
            steps.push_back("relaunch");
            return true;  // a successor holds the lock
        },
        [&] { steps.push_back("exit"); },
        [] { return false; },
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

// A hand-over in virtual time: a successor that takes the lock after a number
// of looks (or never), ends early, or cannot be started at all.
struct FakeHandover {
    std::vector<std::string> steps;
    std::optional<std::string> blocked;
    bool spawn_ok = true;
    int takes_lock_after = 2;   // looks before the successor holds the lock; -1: never
    int ends_after = -1;        // looks before the successor ends; -1: never
    bool retake_ok = true;
    int looks = 0;
    std::chrono::steady_clock::time_point now{};

    HandoverOps ops() {
        HandoverOps o;
        o.blocker = [this] {
            steps.push_back("check");
            return blocked;
        };
        o.release_lock = [this] { steps.push_back("release"); };
        o.lock_held_elsewhere = [this] {
            ++looks;
            return takes_lock_after >= 0 && looks > takes_lock_after;
        };
        o.retake_lock = [this] {
            steps.push_back("retake");
            return retake_ok;
        };
        o.ended = [this](int pid) {
            EXPECT_EQ(pid, 4242);
            return ends_after >= 0 && looks > ends_after;
        };
        o.relaunch = RelaunchOps{
            [] { return Result<std::string>(std::string("/opt/cvsb/corvella-sonobridge")); },
            [] { return std::vector<std::string>{}; },
            [this](const std::string&, const std::vector<std::string>&) -> Result<int> {
                steps.push_back("spawn");
                if (!spawn_ok) return Error("denied (os error 13)");
                return 4242;
            },
        };
        o.sleep = [this](std::chrono::milliseconds d) { now += d; };
        o.now = [this] { return now; };
        return o;
    }
};

TEST(Handover, TheProgramEndsOnlyOnceASuccessorHoldsTheLock) {
    using Outcome = RestartRequest::Outcome;
    struct Case {
        const char* name;
        std::function<void(FakeHandover&)> setup;
        Outcome outcome;
        std::vector<std::string> steps;
        const char* log;  // a record the hand-over leaves
    };
    const std::string warn = "restart did not happen — the program keeps running reason=";
    const Case cases[] = {
        {"the successor takes the lock", [](FakeHandover&) {}, Outcome::HandedOver, {"check", "release", "spawn"},
         "helper relaunched to apply the new mic-array selection pid=4242"},
        {"a new copy could not open the lock file",
         [](FakeHandover& f) { f.blocked = "open /u/instance.lock: Read-only file system (os error 30)"; },
         Outcome::GivenUp, {"check"}, "reason=open /u/instance.lock: Read-only file system (os error 30)"},
        {"the copy cannot be started", [](FakeHandover& f) { f.spawn_ok = false; }, Outcome::GivenUp,
         {"check", "release", "spawn", "retake"}, "reason=the new copy of the program could not be started"},
        {"the copy ends before it takes the lock",
         [](FakeHandover& f) {
             f.takes_lock_after = -1;
             f.ends_after = 3;
         },
         Outcome::GivenUp, {"check", "release", "spawn", "retake"},
         "reason=the new copy of the program ended before it could take over"},
        {"the copy never takes the lock", [](FakeHandover& f) { f.takes_lock_after = -1; }, Outcome::GivenUp,
         {"check", "release", "spawn", "retake"}, "reason=the new copy of the program did not take over within 15 s"},
        {"someone else took the lock meanwhile",
         [](FakeHandover& f) {
             f.takes_lock_after = -1;
             f.ends_after = 0;
             f.retake_ok = false;
         },
         Outcome::HandedOver, {"check", "release", "spawn", "retake"}, "helper relaunched"},
    };
    for (const auto& c : cases) {
        FakeHandover fake;
        c.setup(fake);
        RestartRequest request;
        cvsb::logging::start_capture();
        EXPECT_EQ(request.hand_over(fake.ops()), c.outcome) << c.name;
        EXPECT_EQ(request.hand_over(fake.ops()), c.outcome) << c.name << ": a later caller gets the same outcome";
        const std::string log = cvsb::logging::end_capture();
        EXPECT_EQ(fake.steps, c.steps) << c.name;
        EXPECT_EQ(request.outcome(), c.outcome) << c.name;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.find(warn) != std::string::npos, c.outcome == Outcome::GivenUp) << c.name << "\n" << log;
        EXPECT_EQ(request.reason().has_value(), c.outcome == Outcome::GivenUp) << c.name;
    }
}

// Two watchdogs act on one restart (the rebind watcher's and the window's) while
// the successor is slow to start: neither ends the process before the successor
// holds the lock, and only one successor is started.
TEST(Handover, TwoWatchdogsOfOneRequestWaitForTheOneSuccessor) {
    std::mutex mu;
    std::condition_variable cv;
    bool spawn_may_finish = false;
    int spawns = 0;
    bool successor_holds_lock = false;
    std::vector<bool> lock_held_at_exit;

    HandoverOps ops;
    ops.release_lock = [] {};
    ops.lock_held_elsewhere = [&] {
        std::lock_guard lock(mu);
        return successor_holds_lock;
    };
    ops.retake_lock = [] { return true; };
    ops.ended = [](int) { return false; };
    ops.relaunch = RelaunchOps{
        [] { return Result<std::string>(std::string("/opt/cvsb/corvella-sonobridge")); },
        [] { return std::vector<std::string>{}; },
        [&](const std::string&, const std::vector<std::string>&) -> Result<int> {
            std::unique_lock lock(mu);
            ++spawns;
            cv.notify_all();
            cv.wait(lock, [&] { return spawn_may_finish; });  // a loaded machine
            return 4242;
        },
    };
    ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    ops.now = [] { return std::chrono::steady_clock::now(); };

    RestartRequest request;
    auto watchdog = [&] {
        restart_watchdog_steps(kRestartGrace,
                               WatchdogOps{
                                   [](std::chrono::milliseconds) {},
                                   [&] { return request.hand_over(ops) == RestartRequest::Outcome::HandedOver; },
                                   [&] {
                                       std::lock_guard lock(mu);
                                       lock_held_at_exit.push_back(successor_holds_lock);
                                   },
                                   [&] { return request.outcome() == RestartRequest::Outcome::GivenUp; },
                               });
    };
    cvsb::logging::start_capture();
    std::thread first(watchdog);
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return spawns == 1; });  // the first watchdog is starting the successor
    }
    std::thread second(watchdog);
    // The second watchdog must not end the process meanwhile.
    for (int i = 0; i < 50; ++i) {
        {
            std::lock_guard lock(mu);
            ASSERT_TRUE(lock_held_at_exit.empty()) << "a watchdog ended the process before the successor started";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
        std::lock_guard lock(mu);
        spawn_may_finish = true;
        successor_holds_lock = true;
    }
    cv.notify_all();
    first.join();
    second.join();
    cvsb::logging::end_capture();
    EXPECT_EQ(spawns, 1);
    EXPECT_EQ(lock_held_at_exit, (std::vector<bool>{true, true}));
}

TEST(RestartWatchdog, StandsDownWhenTheRestartWasGivenUp) {
    std::vector<std::string> steps;
    WatchdogOps ops{
        [&](std::chrono::milliseconds) { steps.push_back("sleep"); },
        [&] {
            steps.push_back("relaunch");
            return false;
        },
        [&] { steps.push_back("exit"); },
        [] { return true; },
    };
    cvsb::logging::start_capture();
    restart_watchdog_steps(kRestartGrace, ops);
    EXPECT_EQ(cvsb::logging::end_capture(), "");
    EXPECT_EQ(steps, std::vector<std::string>{"sleep"});

    // A hand-over that does not happen after the grace: the watchdog does not end the process.
    steps.clear();
    ops.given_up = [] { return false; };
    cvsb::logging::start_capture();
    restart_watchdog_steps(kRestartGrace, ops);
    cvsb::logging::end_capture();
    EXPECT_EQ(steps, (std::vector<std::string>{"sleep", "relaunch"}));
}

TEST(RestartRequest, OneWatchdogPerRequestAndARequestGivenUpStaysSo) {
    RestartRequest request;
    EXPECT_TRUE(request.take_watchdog());
    EXPECT_FALSE(request.take_watchdog());
    request.give_up("read-only");
    EXPECT_EQ(request.outcome(), RestartRequest::Outcome::GivenUp);
    EXPECT_EQ(request.reason(), "read-only");
    FakeHandover fake;
    EXPECT_EQ(request.hand_over(fake.ops()), RestartRequest::Outcome::GivenUp);
    EXPECT_TRUE(fake.steps.empty()) << "nothing is started for a request given up";
}

TEST(Predecessor, ASuccessorWaitsForTheCopyThatStartedIt) {
    // No predecessor named: nothing to wait for.
    cvsb::testing::unset_env(kPredecessorEnv);
    EXPECT_TRUE(wait_for_predecessor());
    // A predecessor that is gone; the variable goes too, so that nothing this
    // copy starts waits for it.
    cvsb::testing::set_env(kPredecessorEnv, "999999999");
    EXPECT_TRUE(wait_for_predecessor());
    EXPECT_EQ(std::getenv(kPredecessorEnv), nullptr);
    const auto env = platform::environment_without("CVSB_NONE");
    EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) {
        return e.rfind(std::string(kPredecessorEnv) + "=", 0) == 0;
    }));
    cvsb::testing::unset_env(kPredecessorEnv);
}

}  // namespace
}  // namespace cvsb
