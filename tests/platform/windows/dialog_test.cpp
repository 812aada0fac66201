#include "platform/dialog.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace cvsb::platform {
namespace {

namespace fs = std::filesystem;

const std::vector<FileFilter> kFilters = {{"Cal files (.cal, .frd, .txt, .json)", {"*.cal", "*.CAL", "*.json"}},
                                          {"All files", {"*"}}};

// The dialog runs modal on the test's thread; a helper thread finds it by its
// title and acts on it as a user would, through its file-name box.
class FileDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The dialog needs a desktop to show on; a bare test session has no shell
        // (the desktop may still be starting when the first test asks).
        GetDesktopWindow();
        bool shell = false;
        for (int i = 0; i < 100 && !shell; ++i, Sleep(50)) shell = FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
        if (!shell) GTEST_SKIP() << "no desktop shell in this session";
        dir_ = fs::temp_directory_path() / ("cvsb-dialog-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (helper_.joinable()) helper_.join();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Runs `act` with the dialog's window once one titled `title` is up, and
    // again while the dialog stays open (under load it can take the first one
    // before its controls are ready); a dialog still open after that is
    // cancelled, so a fault fails the test instead of hanging it.
    void when_shown(const std::wstring& title, std::function<void(HWND)> act) {
        helper_ = std::thread([this, title, act = std::move(act)] {
            // A fresh Wine prefix under load can take many seconds to bring up
            // its first shell dialog: look until the pick has returned.
            HWND w = nullptr;
            while (!w && !returned_) {
                w = FindWindowW(nullptr, title.c_str());
                if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!w) return;
            found_ = true;
            for (int attempt = 0; attempt < 10 && IsWindow(w); ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it settle
                act(w);
                for (int i = 0; i < 40 && IsWindow(w); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (IsWindow(w)) {
                stuck_ = true;
                PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
            }
        });
    }

    // The dialog's outcome once it has closed, as the window gets it.
    std::optional<fs::path> pick(const std::string& title) {
        std::promise<void> closed;
        auto woken = closed.get_future();
        auto dialog = open_file_dialog(title, kFilters, [&] { closed.set_value(); });
        if (!dialog->outcome()) woken.wait();
        returned_ = true;
        return dialog->outcome()->file;
    }

    fs::path dir_;
    std::thread helper_;
    std::atomic<bool> found_{false};
    std::atomic<bool> stuck_{false};
    std::atomic<bool> returned_{false};
};

// The file-name box: the first edit control in the dialog that accepts text.
HWND file_name_box(HWND dialog) {
    HWND found = nullptr;
    EnumChildWindows(
        dialog,
        [](HWND w, LPARAM out) -> BOOL {
            wchar_t cls[32];
            GetClassNameW(w, cls, 32);
            if (lstrcmpiW(cls, L"Edit") == 0 && IsWindowVisible(w) && IsWindowEnabled(w)) {
                *reinterpret_cast<HWND*>(out) = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

TEST_F(FileDialogTest, TypedPathComesBack) {
    const fs::path file = dir_ / L"m\u00e9sure.cal";  // a name beyond ASCII
    std::ofstream(file) << "20 0\n20000 0\n";
    when_shown(L"Load calibration for channel 3", [file](HWND dialog) {
        HWND box = file_name_box(dialog);
        if (!box) return;
        SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(file.c_str()));
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    const auto picked = pick("Load calibration for channel 3");
    EXPECT_TRUE(found_) << "no dialog with the title";
    EXPECT_FALSE(stuck_) << "the dialog did not take the typed path";
    ASSERT_TRUE(picked.has_value());
    EXPECT_TRUE(fs::equivalent(*picked, file)) << picked->string();
}

TEST_F(FileDialogTest, EscapeIsACancel) {
    when_shown(L"Load calibration for channel 1", [](HWND dialog) {
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(pick("Load calibration for channel 1"), std::nullopt);
    EXPECT_TRUE(found_);
    EXPECT_FALSE(stuck_);
}

// The dialog on its own thread: the caller goes on while it is open, gets the
// typed path once it closes and is woken once.
TEST_F(FileDialogTest, OpenDialogLetsTheCallerGoOnAndWakesItWhenClosed) {
    const fs::path file = dir_ / L"plus10.cal";
    std::ofstream(file) << "20 10\n20000 10\n";
    std::atomic<int> woken{0};
    auto dialog = open_file_dialog("Load calibration for channel 5", kFilters, [&] { ++woken; });
    HWND w = nullptr;
    for (int i = 0; i < 600 && !w; ++i, Sleep(50)) {
        EXPECT_FALSE(dialog->outcome().has_value());
        w = FindWindowW(nullptr, L"Load calibration for channel 5");
    }
    ASSERT_NE(w, nullptr) << "no dialog with the title";
    EXPECT_EQ(woken, 0);
    // Typed as a user would; again while it stays open (its controls may not be ready at first).
    for (int attempt = 0; attempt < 10 && !dialog->outcome(); ++attempt) {
        Sleep(300);
        if (HWND box = file_name_box(w)) {
            SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(file.c_str()));
            PostMessageW(w, WM_COMMAND, IDOK, 0);
        }
        for (int i = 0; i < 40 && !dialog->outcome(); ++i) Sleep(50);
    }
    ASSERT_TRUE(dialog->outcome().has_value());
    ASSERT_TRUE(dialog->outcome()->file.has_value());
    EXPECT_TRUE(fs::equivalent(*dialog->outcome()->file, file));
    EXPECT_EQ(woken, 1);
}

// Dropping a dialog that is still open cancels it: its window goes, nobody is woken.
TEST_F(FileDialogTest, DroppingAnOpenDialogCancelsIt) {
    std::atomic<int> woken{0};
    auto dialog = open_file_dialog("Load calibration for channel 6", kFilters, [&] { ++woken; });
    HWND w = nullptr;
    for (int i = 0; i < 600 && !w; ++i, Sleep(50)) w = FindWindowW(nullptr, L"Load calibration for channel 6");
    ASSERT_NE(w, nullptr) << "no dialog with the title";
    dialog.reset();
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(woken, 0);
}

}  // namespace
}  // namespace cvsb::platform
