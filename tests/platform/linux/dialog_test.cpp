#include "platform/dialog.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace cvsb::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in zenity first on PATH: it writes its arguments, one per line, to
// args.txt, prints what reply.txt holds and exits with the status in status.txt.
class FileDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cvsb-dialog-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        save("PATH");
        save("DISPLAY");
        save("WAYLAND_DISPLAY");
        ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("DISPLAY", ":99", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        put("zenity",
            "#!/bin/sh\n"
            "d=$(dirname \"$0\")\n"
            "while [ -e \"$d/hold\" ]; do sleep 0.05; done\n"
            ": >\"$d/args.txt\"\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >>\"$d/args.txt\"; done\n"
            "cat \"$d/reply.txt\"\n"
            "exit $(cat \"$d/status.txt\")\n");
        ::chmod((dir_ / "zenity").c_str(), 0755);
        reply("/home/u/cal files/mic 1.cal\n", 0);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        fs::remove_all(dir_);
    }

    void put(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
    }
    void reply(const std::string& out, int status) {
        put("reply.txt", out);
        put("status.txt", std::to_string(status));
    }
    std::string args() const {
        std::ifstream in(dir_ / "args.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The file the dialog gave once it closed (a dialog that cannot be shown is
    // closed at once and wakes nobody).
    std::optional<fs::path> pick() {
        std::promise<void> closed;
        auto woken = closed.get_future();
        auto dialog = open_file_dialog("Load calibration for channel 2",
                                       {{"Cal files (.cal)", {"*.cal", "*.CAL"}}, {"All files", {"*"}}},
                                       [&] { closed.set_value(); });
        if (!dialog->outcome()) {
            EXPECT_EQ(woken.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
        const auto outcome = dialog->outcome();
        return outcome ? outcome->file : std::nullopt;
    }

    fs::path dir_;

private:
    void save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FileDialogTest, ChosenFileComesBackWithItsSpaces) {
    EXPECT_EQ(pick(), fs::path("/home/u/cal files/mic 1.cal"));
    EXPECT_EQ(args(),
              "--file-selection\n"
              "--title=Load calibration for channel 2\n"
              "--file-filter=Cal files (.cal) | *.cal *.CAL\n"
              "--file-filter=All files | *\n");
}

TEST_F(FileDialogTest, EveryWayWithoutAFileIsACancel) {
    reply("", 1);  // the user cancelled
    EXPECT_EQ(pick(), std::nullopt);
    reply("/somewhere.cal\n", 5);  // zenity failed
    EXPECT_EQ(pick(), std::nullopt);
    reply("\n", 0);  // an empty answer
    EXPECT_EQ(pick(), std::nullopt);

    ::unsetenv("DISPLAY");  // no display: zenity is not even started
    fs::remove(dir_ / "args.txt");
    reply("/x.cal\n", 0);
    EXPECT_EQ(pick(), std::nullopt);
    EXPECT_FALSE(fs::exists(dir_ / "args.txt"));

    ::setenv("DISPLAY", ":99", 1);
    ::setenv("PATH", (dir_ / "empty").c_str(), 1);  // no zenity at all
    EXPECT_EQ(pick(), std::nullopt);
}

// The dialog runs beside its caller: nothing comes back while zenity is open;
// once it closes the outcome is there and the caller is woken once.
TEST_F(FileDialogTest, OpenDialogLetsTheCallerGoOnAndWakesItWhenClosed) {
    put("hold", "");
    std::atomic<int> woken{0};
    auto dialog = open_file_dialog("Load calibration for channel 2", {{"All files", {"*"}}}, [&] { ++woken; });
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(dialog->outcome().has_value());
    }
    EXPECT_EQ(woken, 0);
    fs::remove(dir_ / "hold");
    for (int i = 0; i < 400 && !dialog->outcome(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(dialog->outcome().has_value());
    EXPECT_EQ(dialog->outcome()->file, fs::path("/home/u/cal files/mic 1.cal"));
    EXPECT_EQ(woken, 1);
}

// Dropping a dialog that is still open ends zenity (it would wait forever
// here) and does not wake anybody.
TEST_F(FileDialogTest, DroppingAnOpenDialogEndsIt) {
    put("hold", "");
    std::atomic<int> woken{0};
    auto dialog = open_file_dialog("Load calibration for channel 2", {}, [&] { ++woken; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dialog.reset();
    EXPECT_TRUE(fs::exists(dir_ / "hold"));
    EXPECT_FALSE(fs::exists(dir_ / "args.txt"));  // it never got past the wait
    EXPECT_EQ(woken, 0);

    ::unsetenv("DISPLAY");  // no display: closed at once, as a cancel
    auto none = open_file_dialog("Load calibration for channel 2", {}, [&] { ++woken; });
    ASSERT_TRUE(none->outcome().has_value());
    EXPECT_EQ(none->outcome()->file, std::nullopt);
}

}  // namespace
}  // namespace cvsb::platform
