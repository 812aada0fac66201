#include "platform/tray_indicator.hpp"

#include <windows.h>

#include <array>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/tray_icon.hpp"

namespace cvsb::platform {
namespace {

// The icon's colour and mask, read back from the handle: 32 bits per pixel in
// B, G, R, A order, and one mask bit per pixel (set = transparent).
struct IconBits {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
    std::vector<bool> transparent;
};

IconBits read_icon(HICON icon) {
    IconBits out;
    ICONINFO ii{};
    if (!GetIconInfo(icon, &ii)) return out;
    BITMAP bm{};
    GetObjectW(ii.hbmColor, sizeof bm, &bm);
    out.width = bm.bmWidth;
    out.height = bm.bmHeight;
    HDC dc = GetDC(nullptr);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = out.width;
    info.bmiHeader.biHeight = -out.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    out.bgra.resize(static_cast<std::size_t>(out.width * out.height * 4));
    GetDIBits(dc, ii.hbmColor, 0, static_cast<UINT>(out.height), out.bgra.data(), &info, DIB_RGB_COLORS);
    std::vector<std::uint32_t> mask(static_cast<std::size_t>(out.width * out.height));
    GetDIBits(dc, ii.hbmMask, 0, static_cast<UINT>(out.height), mask.data(), &info, DIB_RGB_COLORS);
    for (std::uint32_t m : mask) out.transparent.push_back((m & 0xFFFFFF) != 0);
    ReleaseDC(nullptr, dc);
    DeleteObject(ii.hbmColor);
    DeleteObject(ii.hbmMask);
    return out;
}

TEST(NativeTrayIcon, IconHoldsThePixelsWithTransparencyInTheMask) {
    // Two rows of three: red, green, blue / clear, half-transparent white, opaque black.
    const std::array<std::uint8_t, 24> rgba = {220, 30, 40, 255, 0, 200, 0, 255, 0, 0, 250, 255,
                                               0,   0,  0,  0,   255, 255, 255, 128, 0, 0, 0, 255};
    auto icon = NativeTrayIcon::create(rgba.data(), 3, 2);
    ASSERT_TRUE(icon.ok()) << icon.error().chain_text();
    const IconBits bits = read_icon(icon->impl().icon);
    ASSERT_EQ(bits.width, 3);
    ASSERT_EQ(bits.height, 2);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(bits.bgra[i * 4 + 0], rgba[i * 4 + 2]) << "pixel " << i;
        EXPECT_EQ(bits.bgra[i * 4 + 1], rgba[i * 4 + 1]) << "pixel " << i;
        EXPECT_EQ(bits.bgra[i * 4 + 2], rgba[i * 4 + 0]) << "pixel " << i;
        EXPECT_EQ(bits.bgra[i * 4 + 3], rgba[i * 4 + 3]) << "pixel " << i;
        EXPECT_EQ(bits.transparent[i], rgba[i * 4 + 3] == 0) << "pixel " << i;
    }
}

std::vector<TrayMenuItem> menu() {
    return {{"Open", false}, {"Second", false}, {"", true}, {"Hide", false}, {"", true}, {"Quit", false}};
}

// The notification area belongs to the shell's taskbar; a session without one
// (a bare test display) has nowhere to show an icon. The desktop may still be
// starting when the first test asks (Wine starts it for the first window).
bool have_taskbar() {
    GetDesktopWindow();
    for (int i = 0; i < 100; ++i) {
        if (FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr) return true;
        Sleep(50);
    }
    return false;
}

Result<std::unique_ptr<NativeTray>> make_tray() {
    const std::array<std::uint8_t, 4 * 4> px{};
    auto icon = NativeTrayIcon::create(px.data(), 2, 2);
    if (!icon) return icon.error();
    return NativeTray::create(menu(), std::move(*icon), "Corvella Sonobridge", "test");
}

// Explorer says "TaskbarCreated" to every top-level window when it (re)starts;
// the tray hears it and hands its icon over again.
TEST(NativeTray, IconIsInstalledAgainWhenTheTaskbarIsCreated) {
    if (!have_taskbar()) GTEST_SKIP() << "no taskbar in this session";
    auto tray = make_tray();
    ASSERT_TRUE(tray.ok()) << tray.error().chain_text();
    ASSERT_NE(native_tray_window(**tray), nullptr);
    EXPECT_EQ(native_tray_icon_installs(**tray), 1);
    const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    DWORD_PTR result = 0;
    SendMessageTimeoutW(HWND_BROADCAST, taskbar_created, 0, 0, SMTO_ABORTIFHUNG, 2000, &result);
    (*tray)->pump();
    EXPECT_EQ(native_tray_icon_installs(**tray), 2);
    EXPECT_EQ((*tray)->next_click(), std::nullopt);
}

// Notifications from the notification area: a left click on the icon counts as
// the first item, other mouse traffic as nothing.
TEST(NativeTray, LeftClickOnTheIconCountsAsTheFirstItem) {
    if (!have_taskbar()) GTEST_SKIP() << "no taskbar in this session";
    auto tray = make_tray();
    ASSERT_TRUE(tray.ok()) << tray.error().chain_text();
    HWND w = native_tray_window(**tray);
    for (UINT m : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEMOVE}) PostMessageW(w, WM_APP + 1, 1, m);
    (*tray)->pump();
    EXPECT_EQ((*tray)->next_click(), std::optional<std::size_t>(0));
    EXPECT_EQ((*tray)->next_click(), std::nullopt);
}

// The tray thread sleeps in wait(): a message for its window ends it, and so
// does a wake from another thread, even one that came before the wait.
TEST(NativeTray, WaitEndsOnAMessageOrAWakeFromAnotherThread) {
    if (!have_taskbar()) GTEST_SKIP() << "no taskbar in this session";
    auto tray = make_tray();
    ASSERT_TRUE(tray.ok()) << tray.error().chain_text();
    (*tray)->pump();

    (*tray)->wake();  // before the wait: not lost
    (*tray)->wait();
    (*tray)->pump();

    std::thread other([&] {
        Sleep(100);
        (*tray)->wake();
    });
    (*tray)->wait();
    other.join();
    (*tray)->pump();

    PostMessageW(native_tray_window(**tray), WM_APP + 1, 1, WM_LBUTTONUP);
    (*tray)->wait();
    (*tray)->pump();
    EXPECT_EQ((*tray)->next_click(), std::optional<std::size_t>(0));
}

TEST(NativeTray, ReleasingTheTrayDestroysItsWindow) {
    if (!have_taskbar()) GTEST_SKIP() << "no taskbar in this session";
    HWND w = nullptr;
    {
        auto tray = make_tray();
        ASSERT_TRUE(tray.ok()) << tray.error().chain_text();
        w = native_tray_window(**tray);
        EXPECT_TRUE(IsWindow(w));
    }
    EXPECT_FALSE(IsWindow(w));
}

}  // namespace
}  // namespace cvsb::platform
