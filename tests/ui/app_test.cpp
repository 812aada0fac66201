#include "ui/app.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "registry/cal_parser.hpp"
#include "ui/mic_fixture.hpp"
#include "ui/theme.hpp"
#include "ui/ui_fixture.hpp"

namespace cvsb::ui {
namespace {

using Cmd = WindowCommand;

class AppTest : public testing_support::UiFixture {};

// Applies window commands to a visibility flag, as the window shell would.
bool visible_after(bool visible, const std::vector<Cmd>& commands) {
    for (Cmd c : commands) {
        if (c == Cmd::Show) visible = true;
        if (c == Cmd::Hide) visible = false;
    }
    return visible;
}

TEST_F(AppTest, TrayCommandsQueuedBetweenFramesAreHandledInOrder) {
    start();
    send_tray(TrayCommand::HideWindow);
    send_tray(TrayCommand::ShowWindow);
    auto commands = frame();
    EXPECT_EQ(commands, (std::vector<Cmd>{Cmd::Hide, Cmd::Show, Cmd::Focus}));
    EXPECT_TRUE(visible_after(true, commands));

    send_tray(TrayCommand::HideWindow);
    EXPECT_FALSE(visible_after(true, frame()));
    // Calibrate does what Show does.
    send_tray(TrayCommand::Calibrate);
    EXPECT_EQ(frame(), (std::vector<Cmd>{Cmd::Show, Cmd::Focus}));
    EXPECT_FALSE(app().quit_requested);
    EXPECT_TRUE(frame().empty());
}

// "Calibrate Microphones..." brings the Microphones section into view (the page
// opens at its top, far above it); "Open Status" leaves the page where it was.
TEST_F(AppTest, CalibrateBringsTheMicrophonesIntoView) {
    for (int i = 0; i < 8; ++i) add_channel("Mic " + std::to_string(i) + "#ch0");
    start();
    frame();
    frame();
    auto heading = [this] {
        for (const DrawnItem& d : drawn()) {
            if (d.kind == DrawnItem::Kind::Label && d.text == "Microphones") return d;
        }
        return DrawnItem{};
    };
    ASSERT_FALSE(fully_visible(heading())) << "the page is short enough to show the Microphones at its top";
    send_tray(TrayCommand::ShowWindow);
    frame();
    frame();
    EXPECT_FALSE(fully_visible(heading()));
    send_tray(TrayCommand::Calibrate);
    EXPECT_EQ(frame(), (std::vector<Cmd>{Cmd::Show, Cmd::Focus}));
    frame();
    const DrawnItem shown = heading();
    EXPECT_TRUE(fully_visible(shown)) << "heading at y " << shown.min.y << ", view " << shown.clip_min.y << ".."
                                       << shown.clip_max.y;
    EXPECT_LT(shown.min.y - shown.clip_min.y, 40.0f);  // at the top of the view
    frame();
    EXPECT_TRUE(fully_visible(heading()));  // and it stays there: the user scrolls on from it
}

// Without a tray host the window is the only way in: it does not hide, and a
// window hidden to a tray whose host then goes away comes back by itself.
TEST_F(AppTest, TheWindowNeverHidesToATrayThatIsNotThere) {
    start();
    tray_host().present = true;
    tray_host().known = true;
    send_tray(TrayCommand::HideWindow);
    EXPECT_EQ(frame(), std::vector<Cmd>{Cmd::Hide});
    EXPECT_TRUE(frame().empty());
    tray_host().present = false;  // the panel went away
    EXPECT_EQ(frame(), (std::vector<Cmd>{Cmd::Show, Cmd::Focus}));
    EXPECT_TRUE(frame().empty());
    send_tray(TrayCommand::HideWindow);
    EXPECT_TRUE(frame().empty()) << "hidden to a tray that is not there";
}

TEST_F(AppTest, TrayQuitClosesTheWindow) {
    start();
    send_tray(TrayCommand::Quit);
    EXPECT_EQ(frame(), std::vector<Cmd>{Cmd::Close});
    EXPECT_TRUE(app().quit_requested);
    EXPECT_EQ(decision().next(), RunNext::Quit);
    EXPECT_EQ(watchdog_arms(), 0);
}

TEST_F(AppTest, QuitButtonClosesTheWindow) {
    start();
    EXPECT_TRUE(frame().empty());
    const DrawnItem* quit = find("⏻ Quit");
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->hover_text, "Stop the helper completely (same as closing the window)");
    EXPECT_TRUE(shows("v0.9.9"));
    EXPECT_EQ(frame({"⏻ Quit"}), std::vector<Cmd>{Cmd::Close});
    EXPECT_TRUE(app().quit_requested);
    EXPECT_EQ(decision().next(), RunNext::Quit);
}

// A restart under way closes the window once, however many ask for it; the
// request's one watchdog is armed by the decision, not by the window.
TEST_F(AppTest, RestartUnderWayClosesTheWindowOnce) {
    start();
    EXPECT_TRUE(frame().empty());
    EXPECT_EQ(decision().request_restart(), std::nullopt);
    EXPECT_EQ(frame(), std::vector<Cmd>{Cmd::Close});
    EXPECT_TRUE(app().quit_requested);
    EXPECT_TRUE(app().closed_for_restart);
    EXPECT_EQ(decision().request_restart(), std::nullopt) << "a second request joins the first";
    EXPECT_TRUE(frame().empty());
    EXPECT_TRUE(frame().empty());
    EXPECT_EQ(watchdog_arms(), 1);
    // The window closed for the restart: that is no Quit.
    app_window_closed(app());
    EXPECT_EQ(decision().next(), RunNext::Restart);
}

// The window's close box, a stop signal or the uninstaller close the window
// without a restart under way: that is a Quit, and a later restart request
// (the rebind watcher's) is refused.
TEST_F(AppTest, AWindowClosedWithoutARestartQuits) {
    start();
    frame();
    app_window_closed(app());
    EXPECT_EQ(decision().next(), RunNext::Quit);
    EXPECT_EQ(decision().request_restart(), "the program is quitting");
    EXPECT_EQ(watchdog_arms(), 0);
}

// A restart that a new copy could not take over (the per-user folder became
// read-only) leaves the window open and says why; the next request tries again.
TEST_F(AppTest, RestartThatCannotHappenKeepsTheWindowAndSaysWhy) {
    start();
    frame();
    const std::string why = "open /home/u/.config/Corvella/Sonobridge/instance.lock: Read-only file system (os error 30)";
    refuse_restarts(why);
    EXPECT_EQ(decision().request_restart(), why);
    EXPECT_TRUE(shown_changed(app())) << "the note is new";
    EXPECT_TRUE(frame().empty()) << "the window stays";
    EXPECT_FALSE(app().quit_requested);
    EXPECT_EQ(decision().next(), RunNext::Stay) << "the request is over";
    EXPECT_EQ(watchdog_arms(), 0);
    ASSERT_TRUE(shows("⚠ Restart did not happen: " + why));
    EXPECT_EQ(find("⚠ Restart did not happen: " + why)->look, body().with_strong().in(kAmber));
    EXPECT_TRUE(shows("The helper keeps running as it is; it tries again at the next save, or when missing mics of "
                      "the array are found again."));

    // The cause has passed: the next request closes the window as usual.
    refuse_restarts(std::nullopt);
    EXPECT_EQ(decision().request_restart(), std::nullopt);
    EXPECT_EQ(frame(), std::vector<Cmd>{Cmd::Close});
    EXPECT_EQ(watchdog_arms(), 1);
}

// Quit wins: a restart asked for after the user's Quit neither reopens nor
// arms anything, and one under way is called off by a later Quit.
TEST_F(AppTest, QuitWinsOverARestartRequest) {
    start();
    frame({"⏻ Quit"});
    EXPECT_EQ(decision().request_restart(), "the program is quitting");
    frame();
    EXPECT_EQ(watchdog_arms(), 0);
    EXPECT_FALSE(app().closed_for_restart);
    EXPECT_EQ(decision().next(), RunNext::Quit);
}

TEST_F(AppTest, QuitFromTheTrayCallsOffARestartUnderWay) {
    start();
    frame();
    EXPECT_EQ(decision().request_restart(), std::nullopt);
    EXPECT_EQ(frame(), std::vector<Cmd>{Cmd::Close});
    send_tray(TrayCommand::Quit);
    EXPECT_TRUE(frame().empty()) << "closing already";
    EXPECT_EQ(decision().next(), RunNext::Quit);
}

TEST_F(AppTest, TrayThatCannotStartLeavesAWorkingWindow) {
    logging::start_capture();
    start(false);
    frame();
    frame();
    const std::string log = logging::end_capture();
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("tray icon failed to start — continuing without tray"), std::string::npos) << log;
    EXPECT_EQ(log.find(" WARN "), log.rfind(" WARN ")) << "exactly one warning:\n" << log;
    EXPECT_FALSE(app().tray_handle.has_value());
    EXPECT_TRUE(app().tray_host && app().tray_host->absent()) << "no tray to hide the window to";
    EXPECT_EQ(app().tray_commands.try_recv().status, util::QueueStatus::Disconnected);
    EXPECT_TRUE(frame({"📋 Copy pairing code"}).empty());
}

TEST_F(AppTest, EditBuffersStartFromTheLabels) {
    add_channel("Mic A");
    add_channel("Mic B");
    add_channel("Mic C");
    testing::edit_cell(*state().mic_labels, [](auto& l) {
        l[0] = registry::ChannelLabel{"Left", "front", false};
        l[1] = registry::ChannelLabel{std::nullopt, "rear", true};
        l.pop_back();  // no entry for the third channel
    });
    start();
    EXPECT_EQ(app().page.name_edits, (std::vector<std::string>{"Left", "", ""}));
    EXPECT_EQ(app().page.zone_edits, (std::vector<std::string>{"front", "rear", ""}));
    EXPECT_EQ(app().state->has_cal->snapshot(), (std::vector<bool>{false, false, false}));
}

TEST_F(AppTest, NoCaptureGivesEmptyPerChannelLists) {
    start();
    EXPECT_TRUE(app().page.name_edits.empty());
    EXPECT_TRUE(app().page.zone_edits.empty());
    EXPECT_TRUE(app().state->has_cal->snapshot().empty());
}

// A window with nothing to do draws only when what it shows changed: a slot's
// state, silence or error (written by other threads), the log's state (taken at
// most every 500 ms, as the page takes it), or a restart request.
class ShownTest : public testing_support::MicFixture {};

TEST_F(ShownTest, OnlyWhatThePageShowsFromOtherThreadsAsksForAFrame) {
    capture::SlotStatus& slot = add_mic("Mic A");
    start();
    frame();
    EXPECT_FALSE(shown_changed(app()));
    advance(std::chrono::seconds(2));
    EXPECT_FALSE(shown_changed(app())) << "nothing changed, however long the wait";

    struct Change {
        const char* what;
        std::function<void()> make;
    };
    const Change changes[] = {
        {"the slot went absent", [&] { slot.state = capture::kSlotAbsent; }},
        {"the slot went silent", [&] { slot.silent = true; }},
        {"a stream error", [&] { capture::set_last_error_text(slot, "device unplugged"); }},
        {"the loudest input was picked", [&] { slot.locked = true; }},
        {"a restart was asked for", [&] { decision().request_restart(); }},
        {"the stream failed (nothing else told yet)", [&] { slot.stream_failed = true; }},
    };
    for (const Change& c : changes) {
        c.make();
        EXPECT_TRUE(shown_changed(app())) << c.what;
        frame();
        EXPECT_FALSE(shown_changed(app())) << c.what << ", once drawn";
    }
}

// Every change another thread (or another process) makes to what the window
// shows is drawn without input: a source that ends the window's wait wakes it
// (the file dialog's thread, the tray, a later start), and the frame it brings
// shows the change; one that the waiting window looks for (the slots, a
// restart, the calibration folder) makes shown_changed true. Either way the
// frame drawn then shows it, and nothing is owed afterwards.
TEST_F(ShownTest, EveryChangeMadeOffTheWindowsThreadIsDrawn) {
    add_mic("Mic A");
    add_mic("Mic B");
    std::atomic<int> wakes{0};
    std::atomic<bool> show_asked{false};
    start();
    app().services.wake = [&] { ++wakes; };
    app().services.take_show_request = [&] { return show_asked.exchange(false); };
    write("plus3.txt", "20 3\n20000 3\n");
    // A dialog that answers on a thread of its own, as the platform's does.
    struct ThreadDialog final : platform::FileDialog {
        std::mutex mutex;
        std::optional<platform::DialogOutcome> answer;
        std::thread thread;
        ~ThreadDialog() override { thread.join(); }
        std::optional<platform::DialogOutcome> outcome() override {
            std::lock_guard lock(mutex);
            return answer;
        }
    };
    std::filesystem::path picked = file("plus3.txt");
    app().services.open_file_dialog = [&](const std::string&, const std::vector<platform::FileFilter>&,
                                          std::function<void()> on_done) {
        auto dialog = std::make_unique<ThreadDialog>();
        dialog->thread = std::thread([d = dialog.get(), on_done, picked] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            {
                std::lock_guard lock(d->mutex);
                d->answer = platform::DialogOutcome{picked};
            }
            on_done();
        });
        return dialog;
    };
    const auto cal_shown = [this](int row) {
        return std::any_of(drawn().begin(), drawn().end(), [&](const DrawnItem& d) {
            return d.key == "row " + std::to_string(row) + "/✅ yes";
        });
    };
    frame();
    ASSERT_FALSE(cal_shown(0));

    // The dialog's thread: its answer wakes the window, and the frame that
    // wakes draws the loaded calibration.
    frame({"row 0/📂 Load file"});
    EXPECT_FALSE(wants_next_frame(app()));
    for (int i = 0; i < 500 && wakes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(wakes, 1) << "the dialog's end did not wake the window";
    frame();
    EXPECT_TRUE(cal_shown(0)) << "the frame the dialog woke shows the old Cal state";
    EXPECT_FALSE(wants_next_frame(app()));
    EXPECT_FALSE(shown_changed(app()));

    // The command line's import writes the store: the waiting window sees the
    // calibration folder change within 500 ms.
    std::thread([&] {
        auto imported = registry::import_cal_file(app().state->cal_store, "Mic B#ch0", file("plus3.txt"));
        ASSERT_TRUE(imported.ok());
    }).join();
    advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(shown_changed(app()));
    frame();
    EXPECT_TRUE(cal_shown(1));
    advance(std::chrono::milliseconds(500));
    EXPECT_FALSE(shown_changed(app()));

    // A later start of the program asks for the window (its bell's thread wakes
    // the window): the frame shows it.
    std::thread([&] { show_asked = true; }).join();
    EXPECT_EQ(frame(), (std::vector<Cmd>{Cmd::Show, Cmd::Focus}));
    EXPECT_TRUE(frame().empty());

    // A frame whose own action changes what it drew before (the Cal cell sits
    // left of the buttons) asks for the next at once, whatever brought it.
    frame({"row 1/🗑 Remove"});
    EXPECT_TRUE(wants_next_frame(app()));
    frame();
    EXPECT_FALSE(cal_shown(1));
    EXPECT_FALSE(wants_next_frame(app()));
}

TEST_F(ShownTest, TheLogsStateIsLookedAtNoMoreThanEvery500ms) {
    start();
    frame();
    // What the page last showed differs from the log's state now.
    app().page.log_status->dropped_records = 7;
    advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(shown_changed(app())) << "the snapshot is younger than 500 ms";
    advance(std::chrono::milliseconds(400));
    EXPECT_TRUE(shown_changed(app()));
    EXPECT_EQ(app().page.log_status->dropped_records, 0u);
    frame();
    advance(std::chrono::milliseconds(600));
    EXPECT_FALSE(shown_changed(app()));
}

// At the screen's scale every size of the theme and the page grows with it and
// the text is rasterised that large; a new scale takes effect between frames.
TEST_F(ShownTest, EverySizeFollowsTheScale) {
    add_mic("Mic A");
    start(true, 2.0f);
    frame();
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_EQ(style.ItemSpacing.x, 16.0f);
    EXPECT_EQ(style.FramePadding.y, 10.0f);
    EXPECT_EQ(style.FrameRounding, 12.0f);
    EXPECT_EQ(style.FrameBorderSize, 2.0f);
    EXPECT_EQ(app().fonts->body()->FontSize, 30.0f);
    const auto width = [&](const std::string& key) {
        for (const DrawnItem& d : drawn()) {
            if (d.key == key) return d.max.x - d.min.x;
        }
        return -1.0f;
    };
    EXPECT_EQ(width("row 0/Name"), 240.0f);
    EXPECT_EQ(width("save_as_name"), 360.0f);

    set_app_scale(app(), 1.5f);
    frame();
    EXPECT_EQ(style.ItemSpacing.x, 12.0f);
    EXPECT_EQ(style.FrameBorderSize, 1.0f);
    EXPECT_EQ(app().fonts->body()->FontSize, 22.5f);
    EXPECT_EQ(width("row 0/Name"), 180.0f);
}

}  // namespace
}  // namespace cvsb::ui
