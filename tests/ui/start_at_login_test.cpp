#include "ui/start_at_login.hpp"

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "ui/ui_fixture.hpp"

namespace cvsb::ui {
namespace {

class StartAtLoginTest : public testing_support::UiFixture {
protected:
    const DrawnItem* box() const {
        for (const auto& d : drawn()) {
            if (d.kind == DrawnItem::Kind::Checkbox && d.key == kStartAtLoginLabel) return &d;
        }
        return nullptr;
    }
    // The texts drawn after the switch, down to the array editor's heading.
    std::vector<std::string> notes() const {
        std::vector<std::string> out;
        bool in = false;
        for (const auto& d : drawn()) {
            if (d.text == "Mic array — detected inputs") break;
            if (in && d.kind == DrawnItem::Kind::Label) out.push_back(d.text);
            if (d.kind == DrawnItem::Kind::Checkbox && d.key == kStartAtLoginLabel) in = true;
        }
        return out;
    }
};

// What the window shows for each state of the system's entry.
TEST_F(StartAtLoginTest, ShowsTheSystemsEntry) {
    struct Case {
        const char* name;
        std::optional<platform::AutostartEntry> entry;
        std::optional<Error> read_error;
        bool ticked;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"no entry", std::nullopt, std::nullopt, false, {}},
        {"this program", platform::AutostartEntry{"/opt/cvsb/corvella-sonobridge", true}, std::nullopt, true, {}},
        {"another copy",
         platform::AutostartEntry{"/home/u/old/corvella-sonobridge", false},
         std::nullopt,
         false,
         {"⚠ Log-in starts another copy of the program:", "/home/u/old/corvella-sonobridge",
          "Tick the box to start this one instead."}},
        {"unreadable",
         std::nullopt,
         Error("Permission denied (os error 13)").context("read /cfg/autostart/corvella-sonobridge.desktop"),
         false,
         {"❌ Cannot read the log-in entry — read /cfg/autostart/corvella-sonobridge.desktop: Permission denied (os "
          "error 13)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        autostart().entry = c.entry;
        autostart().read_error = c.read_error;
        start();
        frame();
        ASSERT_NE(box(), nullptr);
        EXPECT_EQ(box()->checked, c.ticked);
        EXPECT_EQ(box()->text, "Start at log-in");
        EXPECT_NE(box()->hover_text.find("/cfg/autostart/corvella-sonobridge.desktop"), std::string::npos);
        EXPECT_EQ(notes(), c.notes);
        EXPECT_EQ(tray_tick(), c.ticked) << "the tray's tick follows the entry";
    }
}

// Ticking writes the entry and reads it back; unticking removes it. The tray's
// tick follows, and each change is logged.
TEST_F(StartAtLoginTest, TickAndUntick) {
    start();
    frame();
    EXPECT_EQ(tray_tick(), false);
    logging::start_capture();
    frame({"Start at log-in"});
    frame();
    EXPECT_EQ(autostart().writes, 1);
    ASSERT_TRUE(autostart().entry.has_value());
    EXPECT_TRUE(box()->checked);
    EXPECT_EQ(tray_tick(), true);
    frame({"Start at log-in"});
    frame();
    EXPECT_FALSE(autostart().entry.has_value());
    EXPECT_FALSE(box()->checked);
    EXPECT_EQ(tray_tick(), false);
    const std::string log = logging::end_capture();
    EXPECT_NE(log.find("start at log-in turned on entry=/cfg/autostart/corvella-sonobridge.desktop"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("start at log-in turned off"), std::string::npos) << log;
}

// An entry that starts another copy: ticking replaces it with one for this program.
TEST_F(StartAtLoginTest, TickReplacesAnEntryForAnotherCopy) {
    autostart().entry = platform::AutostartEntry{"/home/u/old/corvella-sonobridge", false};
    start();
    frame();
    frame({"Start at log-in"});
    frame();
    ASSERT_TRUE(autostart().entry.has_value());
    EXPECT_TRUE(autostart().entry->this_program);
    EXPECT_TRUE(box()->checked);
    EXPECT_TRUE(notes().empty());
}

// A failed write is shown beside the switch with its cause and logged at WARN;
// the switch shows the entry as it is. The next change that works clears it.
TEST_F(StartAtLoginTest, FailedWriteIsShownAndLogged) {
    start();
    frame();
    autostart().write_error =
        Error("Permission denied (os error 13)").context("write /cfg/autostart/corvella-sonobridge.desktop");
    logging::start_capture();
    frame({"Start at log-in"});
    frame();
    const std::string log = logging::end_capture();
    EXPECT_FALSE(box()->checked);
    const std::string text = "❌ Could not turn on start at log-in — write /cfg/autostart/corvella-sonobridge.desktop: "
                             "Permission denied (os error 13)";
    EXPECT_EQ(notes(), std::vector<std::string>{text});
    EXPECT_EQ(find(text)->look, body().in(kRed));
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("could not turn on start at log-in error=write /cfg/autostart/corvella-sonobridge.desktop: "
                       "Permission denied (os error 13)"),
              std::string::npos)
        << log;
    EXPECT_EQ(tray_tick(), false);

    autostart().write_error.reset();
    frame({"Start at log-in"});
    frame();
    EXPECT_TRUE(box()->checked);
    EXPECT_TRUE(notes().empty());
}

// The entry is read when the window opens (at the start, and when the tray or
// a later start shows it) and after each change; never on an ordinary frame.
// The tray's "Start at log-in" flips it as the switch does.
TEST_F(StartAtLoginTest, ReadWhenTheWindowOpensAndTheTrayFlipsIt) {
    start();
    frame();
    frame();
    EXPECT_EQ(autostart().reads, 1);
    // Changed elsewhere (the system's settings) while the window was hidden.
    autostart().entry = platform::AutostartEntry{"/opt/cvsb/corvella-sonobridge", true};
    send_tray(TrayCommand::HideWindow);
    frame();
    EXPECT_FALSE(box()->checked);
    send_tray(TrayCommand::ShowWindow);
    frame();
    frame();
    EXPECT_EQ(autostart().reads, 2);
    EXPECT_TRUE(box()->checked);
    EXPECT_EQ(tray_tick(), true);

    send_tray(TrayCommand::StartAtLogin);
    frame();
    frame();
    EXPECT_EQ(autostart().writes, 1);
    EXPECT_FALSE(autostart().entry.has_value());
    EXPECT_FALSE(box()->checked);
    EXPECT_EQ(tray_tick(), false);
    send_tray(TrayCommand::StartAtLogin);
    frame();
    EXPECT_TRUE(autostart().entry.has_value());
    EXPECT_EQ(tray_tick(), true);
}

// From the keyboard alone: the Tab stop after "Copy pairing code" is the
// switch, and Space flips it.
TEST_F(StartAtLoginTest, TabReachesTheSwitchAndSpaceFlipsIt) {
    start();
    frame();
    frame();
    std::string before;
    for (int i = 0; i < 10 && (!focused() || focused()->key != "Start at log-in"); ++i) {
        before = focused() ? focused()->key : "";
        press(ImGuiKey_Tab);
    }
    ASSERT_NE(focused(), nullptr);
    EXPECT_EQ(focused()->key, "Start at log-in");
    EXPECT_EQ(before, "📋 Copy pairing code");
    press(ImGuiKey_Space);
    frame();
    EXPECT_TRUE(autostart().entry.has_value());
    EXPECT_TRUE(box()->checked);
}

}  // namespace
}  // namespace cvsb::ui
