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
#include "ui/run_decision.hpp"

namespace cvsb::app {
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

TEST(Relaunch, StartsTheChildOrLogsWhyNot) {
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
        cvsb::logging::start_capture();
        const std::optional<int> pid = relaunch_helper(fake.ops());
        std::string log = cvsb::logging::end_capture();
        EXPECT_EQ(fake.spawns, c.expected_spawns) << c.name;
        EXPECT_EQ(pid, c.exe_ok && c.spawn_ok ? std::optional<int>(4242) : std::nullopt) << c.name;
        EXPECT_NE(log.find(c.expected_log), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.find('\n'), log.size() - 1) << c.name << ": exactly one record\n" << log;
    }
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

    // A hand-over that does not happen after the grace: the watchdog does not end the process.
    steps.clear();
    ops.relaunch = [&] {
        steps.push_back("relaunch");
        return false;
    };
    cvsb::logging::start_capture();
    restart_watchdog_steps(kRestartGrace, ops);
    cvsb::logging::end_capture();
    EXPECT_EQ(steps, (std::vector<std::string>{"sleep", "relaunch"}));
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
    std::mutex mu;
    std::vector<std::string> steps;
    std::optional<std::string> blocked;
    bool spawn_ok = true;
    int takes_lock_after = 2;   // looks before the successor holds the lock; -1: never
    int ends_after = -1;        // looks before the successor ends; -1: never
    bool retake_ok = true;
    int looks = 0;
    std::chrono::steady_clock::time_point now{};
    std::function<void()> while_spawning;  // runs inside the spawn (another thread's move)
    std::vector<int> asked_to_stop;         // the pids a Quit was passed on to

    void step(const char* s) {
        std::lock_guard lock(mu);
        steps.push_back(s);
    }
    int spawns() {
        std::lock_guard lock(mu);
        return static_cast<int>(std::count(steps.begin(), steps.end(), "spawn"));
    }

    HandoverOps ops() {
        HandoverOps o;
        o.blocker = [this] {
            step("check");
            return blocked;
        };
        o.release_lock = [this] { step("release"); };
        o.lock_held_elsewhere = [this] {
            ++looks;
            return takes_lock_after >= 0 && looks > takes_lock_after;
        };
        o.retake_lock = [this] {
            step("retake");
            return retake_ok;
        };
        o.ended = [this](int pid) {
            EXPECT_EQ(pid, 4242);
            return ends_after >= 0 && looks > ends_after;
        };
        o.ask_to_stop = [this](int pid) {
            std::lock_guard lock(mu);
            asked_to_stop.push_back(pid);
        };
        o.relaunch = RelaunchOps{
            [] { return Result<std::string>(std::string("/opt/cvsb/corvella-sonobridge")); },
            [] { return std::vector<std::string>{}; },
            [this](const std::string&, const std::vector<std::string>&) -> Result<int> {
                step("spawn");
                if (while_spawning) while_spawning();
                if (!spawn_ok) return Error("denied (os error 13)");
                return 4242;
            },
        };
        o.sleep = [this](std::chrono::milliseconds d) { now += d; };
        o.now = [this] { return now; };
        return o;
    }
};

using Handover = ui::RunDecision::Handover;

TEST(Handover, TheProgramEndsOnlyOnceASuccessorHoldsTheLock) {
    struct Case {
        const char* name;
        std::function<void(FakeHandover&)> setup;
        Handover outcome;
        std::vector<std::string> steps;
        const char* log;  // a record the hand-over leaves
    };
    const std::string warn = "restart did not happen — the program keeps running reason=";
    const Case cases[] = {
        {"the successor takes the lock", [](FakeHandover&) {}, Handover::HandedOver, {"check", "release", "spawn"},
         "helper relaunched to apply the new mic-array selection pid=4242"},
        {"a new copy could not open the lock file",
         [](FakeHandover& f) { f.blocked = "open /u/instance.lock: Read-only file system (os error 30)"; },
         Handover::GivenUp, {"check"}, "reason=open /u/instance.lock: Read-only file system (os error 30)"},
        {"the copy cannot be started", [](FakeHandover& f) { f.spawn_ok = false; }, Handover::GivenUp,
         {"check", "release", "spawn", "retake"}, "reason=the new copy of the program could not be started"},
        {"the copy ends before it takes the lock",
         [](FakeHandover& f) {
             f.takes_lock_after = -1;
             f.ends_after = 3;
         },
         Handover::GivenUp, {"check", "release", "spawn", "retake"},
         "reason=the new copy of the program ended before it could take over"},
        {"the copy never takes the lock", [](FakeHandover& f) { f.takes_lock_after = -1; }, Handover::GivenUp,
         {"check", "release", "spawn", "retake"}, "reason=the new copy of the program did not take over within 15 s"},
        {"someone else took the lock meanwhile",
         [](FakeHandover& f) {
             f.takes_lock_after = -1;
             f.ends_after = 0;
             f.retake_ok = false;
         },
         Handover::HandedOver, {"check", "release", "spawn", "retake"}, "helper relaunched"},
    };
    for (const auto& c : cases) {
        FakeHandover fake;
        c.setup(fake);
        const HandoverOps ops = fake.ops();
        ui::RunDecision decision;
        ASSERT_EQ(decision.request_restart(), std::nullopt) << c.name;
        const std::uint64_t request = *decision.restart_under_way();
        cvsb::logging::start_capture();
        EXPECT_EQ(hand_over(decision, request, ops), c.outcome == Handover::HandedOver) << c.name;
        EXPECT_EQ(hand_over(decision, request, ops), c.outcome == Handover::HandedOver)
            << c.name << ": a later caller gets the same outcome";
        const std::string log = cvsb::logging::end_capture();
        EXPECT_EQ(fake.steps, c.steps) << c.name;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.find(warn) != std::string::npos, c.outcome == Handover::GivenUp) << c.name << "\n" << log;
        EXPECT_EQ(decision.note().has_value(), c.outcome == Handover::GivenUp) << c.name;
        EXPECT_EQ(decision.next(), c.outcome == Handover::GivenUp ? ui::RunNext::Stay : ui::RunNext::Restart) << c.name;
    }
}

// The window's end and the watchdogs may act on one request at the same time:
// one copy starts, and every caller learns that it took over.
TEST(Handover, ConcurrentCallersStartExactlyOneChild) {
    FakeHandover fake;
    const HandoverOps ops = fake.ops();
    ui::RunDecision decision;
    ASSERT_EQ(decision.request_restart(), std::nullopt);
    const std::uint64_t request = *decision.restart_under_way();
    cvsb::logging::start_capture();
    std::vector<std::future<bool>> callers;
    for (int i = 0; i < 3; ++i) {
        callers.push_back(std::async(std::launch::async, [&] { return hand_over(decision, request, ops); }));
    }
    for (auto& c : callers) EXPECT_TRUE(c.get());
    cvsb::logging::end_capture();
    EXPECT_EQ(fake.spawns(), 1);
}

// The decision's sequences with its watchdog and the window's end, in virtual
// time: `arm` records the watchdog each accepted request gets; the watchdog is
// run by the test when its grace is over.
class RestartSequence : public ::testing::Test {
protected:
    void SetUp() override {
        decision_->install(ui::RunDecision::Hooks{[this] { return refusal_; },
                                                  [this](std::uint64_t request) {
                                                      std::lock_guard lock(mu_);
                                                      armed_.push_back(request);
                                                  },
                                                  {}});
        cvsb::logging::start_capture();
    }
    void TearDown() override { cvsb::logging::end_capture(); }

    // Runs the watchdog of `request` after its grace; true when it ended the process.
    bool watchdog_ends_process(std::uint64_t request) {
        WatchdogOps ops = request_watchdog_ops(decision_, request, std::make_shared<const HandoverOps>(fake_.ops()));
        bool exited = false;
        ops.sleep = [](std::chrono::milliseconds d) { EXPECT_EQ(d, kRestartGrace); };
        ops.exit = [&] { exited = true; };
        restart_watchdog_steps(kRestartGrace, ops);
        return exited;
    }
    AfterWindow window_closes() { return after_window_closed(*decision_, fake_.ops()); }
    std::vector<std::uint64_t> armed() {
        std::lock_guard lock(mu_);
        return armed_;
    }

    std::mutex mu_;
    std::shared_ptr<ui::RunDecision> decision_ = std::make_shared<ui::RunDecision>();
    std::optional<std::string> refusal_;
    std::vector<std::uint64_t> armed_;
    FakeHandover fake_;
};

// The window takes longer than the grace to close; the watchdog's hand-over
// fails (the new copy never takes the lock). The window then closes: the
// program stays and shows it again, and nothing more is started.
TEST_F(RestartSequence, TheWatchdogGivesUpThenTheWindowCloses) {
    fake_.takes_lock_after = -1;
    ASSERT_EQ(decision_->request_restart(), std::nullopt);
    ASSERT_EQ(armed(), std::vector<std::uint64_t>{1});
    EXPECT_FALSE(watchdog_ends_process(1));
    EXPECT_EQ(decision_->next(), ui::RunNext::Stay);
    EXPECT_EQ(decision_->note(), "the new copy of the program did not take over within 15 s");
    EXPECT_EQ(window_closes(), AfterWindow::ShowAgain);
    EXPECT_EQ(fake_.spawns(), 1);

    // A later request tries again, with a watchdog of its own.
    fake_.takes_lock_after = 0;
    ASSERT_EQ(decision_->request_restart(), std::nullopt);
    EXPECT_EQ(armed(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(window_closes(), AfterWindow::Restart);
    EXPECT_FALSE(watchdog_ends_process(1)) << "the first request's watchdog has nothing to do";
    EXPECT_TRUE(watchdog_ends_process(2)) << "the shut-down outlasts the grace: the watchdog ends the process";
    EXPECT_EQ(fake_.spawns(), 2);
}

// The user quits, then the rebind watcher asks for a restart: the program quits
// and starts no copy.
TEST_F(RestartSequence, QuitThenARebindRequest) {
    decision_->request_quit();
    EXPECT_EQ(decision_->request_restart(), "the program is quitting");
    EXPECT_TRUE(armed().empty());
    EXPECT_EQ(window_closes(), AfterWindow::Quit);
    EXPECT_EQ(fake_.spawns(), 0);
}

// The rebind watcher asks for a restart, then the user quits before the window
// has closed: the restart is called off, its watchdog stands down, the program quits.
TEST_F(RestartSequence, ARebindRequestThenQuit) {
    ASSERT_EQ(decision_->request_restart(), std::nullopt);
    decision_->request_quit();
    EXPECT_EQ(decision_->next(), ui::RunNext::Quit);
    EXPECT_FALSE(watchdog_ends_process(1));
    EXPECT_EQ(window_closes(), AfterWindow::Quit);
    EXPECT_EQ(fake_.spawns(), 0);
}

// A Quit (a stop signal) that comes while the hand-over runs cannot stop the
// copy already starting: the copy is asked to quit once it has taken over, and
// should it fail, the program quits rather than stays.
TEST_F(RestartSequence, AQuitDuringTheHandOverEndsTheNewCopyOrThisOne) {
    for (const bool copy_takes_over : {false, true}) {
        auto decision = std::make_shared<ui::RunDecision>();
        FakeHandover fake;
        fake.takes_lock_after = copy_takes_over ? 0 : -1;
        fake.while_spawning = [&] { decision->request_quit(); };
        ASSERT_EQ(decision->request_restart(), std::nullopt);
        EXPECT_EQ(after_window_closed(*decision, fake.ops()),
                  copy_takes_over ? AfterWindow::Restart : AfterWindow::Quit)
            << copy_takes_over;
        EXPECT_EQ(fake.spawns(), 1);
        EXPECT_EQ(fake.asked_to_stop, copy_takes_over ? std::vector<int>{4242} : std::vector<int>{}) << copy_takes_over;
    }
    const std::string log = cvsb::logging::end_capture();
    EXPECT_NE(log.find("restart did not happen — the program quits as asked"), std::string::npos) << log;
    EXPECT_EQ(log.find("the new copy is asked to quit too"), log.rfind("the new copy is asked to quit too")) << log;
    EXPECT_NE(log.find("quit requested during the hand-over — the new copy is asked to quit too"), std::string::npos)
        << log;
    cvsb::logging::start_capture();
}

// Where in a restart a stop lands decides who quits: before the hand-over the
// restart is called off and no copy starts; once a copy holds the lock (this
// one still ending, by the window's end or its watchdog) the copy is asked to
// quit, once however many stops come. Either way no program runs on.
TEST_F(RestartSequence, AStopWinsOverARestartWhereverItLands) {
    enum class When { Accepted, HandedOver };
    for (const When when : {When::Accepted, When::HandedOver}) {
        SCOPED_TRACE(when == When::Accepted ? "before the hand-over" : "after the hand-over");
        auto decision = std::make_shared<ui::RunDecision>();
        FakeHandover fake;
        fake.takes_lock_after = 0;
        ASSERT_EQ(decision->request_restart(), std::nullopt);
        if (when == When::Accepted) {
            decision->request_quit();
            EXPECT_EQ(after_window_closed(*decision, fake.ops()), AfterWindow::Quit);
            EXPECT_FALSE(hand_over(*decision, 1, fake.ops())) << "the watchdog has nothing to force";
            EXPECT_EQ(fake.spawns(), 0);
            EXPECT_TRUE(fake.asked_to_stop.empty());
        } else {
            EXPECT_EQ(after_window_closed(*decision, fake.ops()), AfterWindow::Restart);
            EXPECT_TRUE(fake.asked_to_stop.empty()) << "no stop yet";
            decision->request_quit();
            decision->request_quit();
            EXPECT_TRUE(hand_over(*decision, 1, fake.ops())) << "the watchdog still ends this copy";
            EXPECT_EQ(fake.spawns(), 1);
            EXPECT_EQ(fake.asked_to_stop, std::vector<int>{4242});
        }
    }
}

// The window's save and the rebind watcher ask at once: one request, one
// watchdog; the window's end and the watchdog then carry it out at once: one
// copy, and neither ends the process before the copy holds the lock.
TEST_F(RestartSequence, TwoRequestsAtOnce) {
    std::vector<std::optional<std::string>> answers(2);
    std::thread window([&] { answers[0] = decision_->request_restart(); });
    std::thread watcher([&] { answers[1] = decision_->request_restart(); });
    window.join();
    watcher.join();
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    ASSERT_EQ(armed(), std::vector<std::uint64_t>{1});

    // The copy takes the lock only once the other caller is waiting on the outcome.
    std::promise<void> spawning;
    std::promise<void> may_finish;
    auto finish = may_finish.get_future().share();
    fake_.takes_lock_after = 0;
    fake_.while_spawning = [&] {
        spawning.set_value();
        finish.wait();
    };
    auto closed = std::async(std::launch::async, [&] { return window_closes(); });
    spawning.get_future().wait();
    auto forced = std::async(std::launch::async, [&] { return watchdog_ends_process(1); });
    EXPECT_EQ(forced.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the watchdog waits for the hand-over under way";
    may_finish.set_value();
    EXPECT_EQ(closed.get(), AfterWindow::Restart);
    EXPECT_TRUE(forced.get());
    EXPECT_EQ(fake_.spawns(), 1);
}

// The window's end and a watchdog may both reach the end of a restart at
// once: the process ends one way, once; the later caller waits for that end.
TEST(RestartExit, TheProcessEndsOneWayOnce) {
    std::mutex mu;
    std::condition_variable cv;
    int ends = 0;
    bool ending = false, may_finish = false;
    RestartExit exit([&] {
        std::unique_lock lock(mu);
        ++ends;
        ending = true;
        cv.notify_all();
        cv.wait(lock, [&] { return may_finish; });
    });
    auto first = std::async(std::launch::async, [&] { exit.leave(); });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return ending; }));
    }
    auto second = std::async(std::launch::async, [&] { exit.leave(); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "a second caller waits for the end under way";
    {
        std::lock_guard lock(mu);
        may_finish = true;
    }
    cv.notify_all();
    first.get();
    second.get();
    EXPECT_EQ(ends, 1);
}

TEST(Predecessor, ASuccessorWaitsForTheCopyThatStartedIt) {
    // No predecessor named: nothing to wait for.
    cvsb::testing::unset_env(kPredecessorEnv);
    EXPECT_FALSE(relaunched_copy());
    EXPECT_TRUE(wait_for_predecessor());
    // A predecessor that is gone; the variable goes too, so that nothing this
    // copy starts waits for it.
    cvsb::testing::set_env(kPredecessorEnv, "999999999");
    EXPECT_TRUE(relaunched_copy());
    EXPECT_TRUE(wait_for_predecessor());
    EXPECT_EQ(std::getenv(kPredecessorEnv), nullptr);
    const auto env = platform::environment_without("CVSB_NONE");
    EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) {
        return e.rfind(std::string(kPredecessorEnv) + "=", 0) == 0;
    }));
    cvsb::testing::unset_env(kPredecessorEnv);
}

}  // namespace
}  // namespace cvsb::app
