#include "ui/tray.hpp"

#include <map>

#include <gtest/gtest.h>

#include "log/logging.hpp"

namespace cvsb::ui {
namespace {

TEST(TrayIcon, PixelsOfTheDiscAndTheNote) {
    struct Case {
        int x, y;
        std::array<std::uint8_t, 4> rgba;
        const char* why;
    };
    const std::array<std::uint8_t, 4> clear{0, 0, 0, 0}, red{220, 30, 40, 255}, white{255, 255, 255, 255};
    const Case cases[] = {
        {0, 0, clear, "corner"},
        {16, 1, red, "on the rim, d = 225"},
        {16, 16, white, "glyph cell (8, 8)"},
        {6, 27, white, "glyph cell (13, 3)"},
        {16, 2, red, "cell (8, 1) is set but row 2 is outside the glyph area"},
        {28, 12, red, "cell (14, 6) is set but column 28 is outside the glyph area"},
        {4, 4, clear, "d = 288"},
        {16, 31, red, "bottom rim"},
        {31, 16, red, "right rim"},
    };
    const TrayIconPixels px = draw_tray_pixels();
    for (const Case& c : cases) {
        const std::size_t at = static_cast<std::size_t>((c.y * kTrayIconSize + c.x) * 4);
        const std::array<std::uint8_t, 4> got{px[at], px[at + 1], px[at + 2], px[at + 3]};
        EXPECT_EQ(got, c.rgba) << "(" << c.x << ", " << c.y << "): " << c.why;
    }
}

TEST(TrayMenu, EntriesInOrder) {
    const auto& e = tray_menu_entries();
    ASSERT_EQ(e.size(), 8u);
    EXPECT_EQ(e[0].label, "Open Status / Show Window");
    EXPECT_EQ(e[1].label, "Calibrate Microphones...");
    EXPECT_TRUE(e[2].separator);
    EXPECT_EQ(e[3].label, "Hide Window");
    EXPECT_TRUE(e[4].separator);
    EXPECT_EQ(e[5].label, "Start at log-in");
    EXPECT_TRUE(e[6].separator);
    EXPECT_EQ(e[7].label, "Quit");
    for (std::size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].tick, i == 5) << i;
}

// A tray whose clicks are scripted per turn; it notes when it is destroyed.
// Its waits return at once after running `on_wait` (the test's "meanwhile").
struct Script {
    std::map<int, std::vector<std::size_t>> clicks_at_turn;  // turn number (1-based) -> menu positions
    int turn = 0;
    bool destroyed = false;
    std::function<void()> on_wait;
    int rings = 0;
    std::vector<std::pair<std::size_t, bool>> ticks;  // set_ticked calls, in order
    std::map<int, bool> host_from_turn;  // turn number -> whether a tray host shows the icon from then on
    bool host = true;
};

class ScriptedIndicator final : public TrayIndicator {
public:
    explicit ScriptedIndicator(Script& s) : s_(s) {}
    ~ScriptedIndicator() override { s_.destroyed = true; }
    void pump() override {
        ++s_.turn;
        for (std::size_t c : s_.clicks_at_turn[s_.turn]) pending_.push_back(c);
        if (auto h = s_.host_from_turn.find(s_.turn); h != s_.host_from_turn.end()) s_.host = h->second;
    }
    bool host_present() override { return s_.host; }
    void wait() override {
        if (s_.on_wait) s_.on_wait();
    }
    void wake() override { ++s_.rings; }
    void set_ticked(std::size_t entry, bool ticked) override { s_.ticks.emplace_back(entry, ticked); }
    std::optional<std::size_t> next_click() override {
        if (pending_.empty()) return std::nullopt;
        const std::size_t c = pending_.front();
        pending_.erase(pending_.begin());
        return c;
    }

private:
    Script& s_;
    std::vector<std::size_t> pending_;
};

class TrayThreadTest : public ::testing::Test {
protected:
    TrayThreadTest() {
        auto [ctx, crx] = util::make_queue<TrayCommand>();
        auto [stx, srx] = util::make_queue<TrayShutdown>(1);
        commands_tx = std::move(ctx);
        commands_rx = std::move(crx);
        shutdown_tx = std::move(stx);
        shutdown_rx = std::move(srx);
    }

    // Runs the thread body here; `between_turns(n)` runs in the n-th wait.
    // Returns the log it wrote.
    std::string run(std::function<void(int)> between_turns = {}) {
        TrayIndicatorBuilder build = [this](const std::vector<TrayMenuEntry>& menu,
                                            const std::string& tooltip) -> Result<std::unique_ptr<TrayIndicator>> {
            EXPECT_EQ(menu.size(), 8u);
            EXPECT_EQ(tooltip, "Corvella Sonobridge");
            if (build_error) return *build_error;
            return std::unique_ptr<TrayIndicator>(new ScriptedIndicator(script));
        };
        script.on_wait = [&] {
            ++sleeps;
            if (between_turns) between_turns(sleeps);
            if (sleeps > 100) throw std::runtime_error("tray thread did not end");
        };
        logging::start_capture();
        run_tray_thread(std::move(commands_tx), std::move(shutdown_rx), build,
                        [&] { wakes.push_back(received_so_far()); }, alarm, host);
        return logging::end_capture();
    }
    // Commands waiting now, without taking them.
    std::size_t received_so_far() {
        std::vector<int> taken = received();
        pending.insert(pending.end(), taken.begin(), taken.end());
        return pending.size();
    }
    std::vector<int> received() {
        std::vector<int> out = std::move(pending);
        pending.clear();
        for (auto r = commands_rx.try_recv(); r.status == util::QueueStatus::Item; r = commands_rx.try_recv()) {
            out.push_back(static_cast<int>(*r.item));
        }
        return out;
    }

    Script script;
    std::shared_ptr<TrayAlarm> alarm = std::make_shared<TrayAlarm>();
    std::shared_ptr<TrayHostState> host = std::make_shared<TrayHostState>();
    std::optional<Error> build_error;
    int sleeps = 0;
    std::vector<std::size_t> wakes;  // per wake: the commands sent so far
    std::vector<int> pending;
    TrayCommandSender commands_tx;
    TrayCommandReceiver commands_rx;
    TrayShutdownSender shutdown_tx;
    TrayShutdownReceiver shutdown_rx;
};

TEST_F(TrayThreadTest, QuitIsForwardedAloneAndEndsTheThread) {
    script.clicks_at_turn[2] = {7, 0};  // Quit, then a click that is never taken
    const std::string log = run();
    EXPECT_EQ(received(), std::vector<int>{3});
    EXPECT_EQ(sleeps, 1);
    EXPECT_TRUE(script.destroyed) << "the icon is removed";
    EXPECT_EQ(commands_rx.try_recv().status, util::QueueStatus::Disconnected);
    EXPECT_NE(log.find("INFO"), std::string::npos);
    EXPECT_NE(log.find("tray icon installed"), std::string::npos) << log;
    EXPECT_EQ(log.find("tray shutdown"), std::string::npos) << log;
}

// Without a tray host (no StatusNotifier watcher) the icon is not said to be
// installed: the log says the window is the way in, and the window learns it.
// A host that comes later installs it; one that goes away is told, and wakes
// the window (which must not stay hidden then).
TEST_F(TrayThreadTest, TheLogAndTheWindowKnowWhetherATrayHostShowsTheIcon) {
    script.host = false;
    script.host_from_turn = {{3, true}, {5, false}};
    std::vector<bool> seen;
    const std::string log = run([&](int n) {
        seen.push_back(host->present);
        if (n == 5) shutdown_tx.try_send(TrayShutdown{});
    });
    EXPECT_EQ(seen, (std::vector<bool>{false, false, true, true, false}));
    EXPECT_TRUE(host->known);
    const auto no_host = log.find(" no tray host — the status window is the way in");
    const auto installed = log.find("tray icon installed");
    const auto gone = log.find(" tray host gone — the status window is the way in");
    ASSERT_NE(no_host, std::string::npos) << log;
    ASSERT_NE(installed, std::string::npos) << log;
    ASSERT_NE(gone, std::string::npos) << log;
    EXPECT_LT(no_host, installed);
    EXPECT_LT(installed, gone);
    EXPECT_EQ(wakes.size(), 2u) << "a change of the host wakes the window";
}

TEST_F(TrayThreadTest, ClicksOfOneTurnAreForwardedInOrderAndSeparatorsSendNothing) {
    script.clicks_at_turn[1] = {0, 2, 1, 4, 3, 6, 5};
    std::vector<int> after_first_turn;
    run([&](int n) {
        if (n == 1) {
            after_first_turn = received();
            shutdown_tx.try_send(TrayShutdown{});
        }
    });
    EXPECT_EQ(after_first_turn, (std::vector<int>{0, 1, 2, 4}));
    EXPECT_EQ(sleeps, 1);
    // The window is woken after each command, once it is on the queue.
    EXPECT_EQ(wakes, (std::vector<std::size_t>{1, 2, 3, 4}));
}

// The window's word on the "Start at log-in" tick: one said before the icon
// exists is shown in the first turn, a later one wakes the thread, and of two
// said between turns the latest is shown.
TEST_F(TrayThreadTest, StartAtLoginTickFollowsTheWindowsWord) {
    alarm->tell_start_at_login(true);
    run([&](int n) {
        if (n == 1) {
            EXPECT_EQ(script.ticks, (std::vector<std::pair<std::size_t, bool>>{{5, true}}));
            alarm->tell_start_at_login(true);
            alarm->tell_start_at_login(false);
        }
        if (n == 2) shutdown_tx.try_send(TrayShutdown{});
    });
    EXPECT_EQ(script.ticks, (std::vector<std::pair<std::size_t, bool>>{{5, true}, {5, false}}));
    EXPECT_EQ(script.rings, 2);
}

TEST_F(TrayThreadTest, ShutdownMessageEndsTheThreadWithinOneTurn) {
    const std::string log = run([&](int n) {
        if (n == 3) shutdown_tx.try_send(TrayShutdown{});
    });
    EXPECT_EQ(sleeps, 3);
    EXPECT_TRUE(script.destroyed);
    EXPECT_NE(log.find("DEBUG"), std::string::npos);
    EXPECT_NE(log.find("tray shutdown signal received"), std::string::npos) << log;
}

// The window's wake reaches the waiting indicator, and only while it exists.
TEST_F(TrayThreadTest, AlarmRingsTheIndicatorOnlyWhileItExists) {
    alarm->ring();  // before the build: nothing to ring
    run([&](int n) {
        if (n == 2) {
            shutdown_tx.try_send(TrayShutdown{});
            alarm->ring();
        }
    });
    EXPECT_EQ(script.rings, 1);
    EXPECT_EQ(sleeps, 2);
    alarm->ring();  // after the thread: the indicator is gone
    EXPECT_EQ(script.rings, 1);
}

TEST_F(TrayThreadTest, ReleasedShutdownSenderLeavesTheThreadRunning) {
    script.clicks_at_turn[6] = {7};
    run([&](int n) {
        if (n == 1) shutdown_tx.release();
    });
    EXPECT_EQ(sleeps, 5);
    EXPECT_EQ(received(), std::vector<int>{3});
}

TEST_F(TrayThreadTest, GoneReceiverEndsTheThreadAtTheNextClick) {
    script.clicks_at_turn[4] = {3};
    const std::string log = run([&](int n) {
        if (n == 1) commands_rx.release();
    });
    EXPECT_EQ(sleeps, 3);
    EXPECT_NE(log.find("event receiver dropped; tray thread exiting"), std::string::npos) << log;
}

TEST_F(TrayThreadTest, BuildFailureIsLoggedOnce) {
    build_error = wrap_tray_build_error(Error("no StatusNotifier host"));
    const std::string log = run();
    EXPECT_EQ(sleeps, 0);
    EXPECT_NE(log.find("WARN"), std::string::npos);
    EXPECT_NE(log.find("tray thread exited with error error=tray build failed: no StatusNotifier host"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    EXPECT_EQ(commands_rx.try_recv().status, util::QueueStatus::Disconnected);
}

TEST(TrayErrors, Texts) {
    EXPECT_EQ(wrap_tray_build_error(Error("x")).message(), "tray build failed: x");
    EXPECT_EQ(wrap_tray_spawn_error("Resource temporarily unavailable").message(),
              "failed to spawn tray thread: Resource temporarily unavailable");
}

// A thread that ends once told through the shutdown queue, and not while `stuck` is set.
TrayThread fake_thread(TrayShutdownReceiver shutdown, std::shared_ptr<std::atomic<bool>> stuck) {
    std::promise<void> done;
    TrayThread t;
    t.finished = done.get_future();
    t.thread = std::thread([shutdown = std::move(shutdown), stuck, done = std::move(done)]() mutable {
        bool asked = false;
        while (!asked || stuck->load()) {
            if (shutdown.try_recv().status == util::QueueStatus::Item) asked = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done.set_value();
    });
    return t;
}

TEST(TrayHandle, ReleasingItStopsAndJoinsTheThread) {
    auto [tx, rx] = util::make_queue<TrayShutdown>(1);
    auto stuck = std::make_shared<std::atomic<bool>>(false);
    std::optional<TrayHandle> handle;
    handle.emplace(std::move(tx), fake_thread(std::move(rx), stuck));
    logging::start_capture();
    handle.reset();  // returns only after the thread has ended
    const std::string log = logging::end_capture();
    EXPECT_EQ(log.find("tray thread did not stop in time"), std::string::npos) << log;
}

TEST(TrayHandle, AHungThreadIsLeftBehindAfterTheLimit) {
    auto [tx, rx] = util::make_queue<TrayShutdown>(1);
    auto stuck = std::make_shared<std::atomic<bool>>(true);
    TrayThread t = fake_thread(std::move(rx), stuck);
    logging::start_capture();
    const auto t0 = std::chrono::steady_clock::now();
    { TrayHandle handle(std::move(tx), std::move(t), std::chrono::milliseconds(50)); }
    const auto waited = std::chrono::steady_clock::now() - t0;
    const std::string log = logging::end_capture();
    stuck->store(false);  // let the detached thread end
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("tray thread did not stop in time"), std::string::npos) << log;
}

}  // namespace
}  // namespace cvsb::ui
