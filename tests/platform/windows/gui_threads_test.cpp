// The window shell's Windows set-up: XInput kept past GLFW's end, and the
// page's colour where no frame is drawn yet.
#include "platform/gui_window.hpp"
#include "platform/gui_window_os.hpp"

#include <windows.h>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>
#include <gtest/gtest.h>

// Wine's XInput worker thread runs on after its module is unloaded, which
// crashed the program as it ended (a crash box, mostly while an installer
// upgrade ended it).
TEST(GuiThreadsWindows, XInputStaysLoadedPastGlfwEnd) {
    cvsb::platform::prepare_gui_threads();
    if (!glfwInit()) GTEST_SKIP() << "GLFW cannot start in this session (no display)";
    ASSERT_NE(GetModuleHandleW(L"xinput1_4.dll"), nullptr) << "GLFW no longer loads XInput";
    glfwTerminate();
    EXPECT_NE(GetModuleHandleW(L"xinput1_4.dll"), nullptr);
}

namespace {

// A 32-bit bitmap the window's erase paints into, as the system's erase would
// paint the window's client area.
class EraseTarget {
public:
    EraseTarget() {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = 16;
        info.bmiHeader.biHeight = -16;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        bitmap_ = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        dc_ = CreateCompatibleDC(nullptr);
        old_ = SelectObject(dc_, bitmap_);
    }
    ~EraseTarget() {
        SelectObject(dc_, old_);
        DeleteDC(dc_);
        DeleteObject(bitmap_);
    }
    // The colour an erase of the window leaves where black was.
    COLORREF erase(HWND hwnd) {
        const RECT all{0, 0, 16, 16};
        FillRect(dc_, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        SendMessageW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc_), 0);
        return GetPixel(dc_, 8, 8);
    }

private:
    HBITMAP bitmap_ = nullptr;
    HDC dc_ = nullptr;
    HGDIOBJ old_ = nullptr;
};

}  // namespace

// Until a shown window has been painted, the frame drawn while it was hidden
// may not be on screen: the erase gives the page's colour. Once painted, an
// erase leaves the frames alone (none flickers in under them); hidden and
// shown again, the window erases in the page's colour once more.
TEST(GuiThreadsWindows, ErasesInThePageColourUntilPaintedAfterEachShow) {
    if (!glfwInit()) GTEST_SKIP() << "GLFW cannot start in this session (no display)";
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    GLFWwindow* window = glfwCreateWindow(64, 48, "erase", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    const HWND hwnd = glfwGetWin32Window(window);
    cvsb::platform::set_window_background(window, 12 / 255.0f, 16 / 255.0f, 27 / 255.0f);
    const COLORREF page = RGB(12, 16, 27), untouched = RGB(0, 0, 0);
    EraseTarget target;

    EXPECT_EQ(target.erase(hwnd), page) << "hidden, before its first show";
    glfwShowWindow(window);
    EXPECT_EQ(target.erase(hwnd), page) << "shown, not painted yet";
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    EXPECT_EQ(target.erase(hwnd), untouched) << "shown and painted";
    glfwHideWindow(window);
    EXPECT_EQ(target.erase(hwnd), page) << "hidden again";
    glfwShowWindow(window);
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    EXPECT_EQ(target.erase(hwnd), untouched) << "shown again and painted";

    glfwDestroyWindow(window);
    glfwTerminate();
}
