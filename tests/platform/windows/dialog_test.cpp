#include "platform/dialog.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

    // Runs `act` with the dialog's window once one titled `title` is up.
    void when_shown(const std::wstring& title, std::function<void(HWND)> act) {
        helper_ = std::thread([this, title, act = std::move(act)] {
            for (int i = 0; i < 300; ++i) {
                if (HWND w = FindWindowW(nullptr, title.c_str())) {
                    found_ = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it settle
                    act(w);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }

    fs::path dir_;
    std::thread helper_;
    std::atomic<bool> found_{false};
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
    const auto picked = pick_file_to_open("Load calibration for channel 3", kFilters);
    EXPECT_TRUE(found_) << "no dialog with the title";
    ASSERT_TRUE(picked.has_value());
    EXPECT_TRUE(fs::equivalent(*picked, file)) << picked->string();
}

TEST_F(FileDialogTest, EscapeIsACancel) {
    when_shown(L"Load calibration for channel 1", [](HWND dialog) {
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(pick_file_to_open("Load calibration for channel 1", kFilters), std::nullopt);
    EXPECT_TRUE(found_);
}

}  // namespace
}  // namespace cvsb::platform
