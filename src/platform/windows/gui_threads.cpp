#include "platform/gui_window.hpp"
#include "platform/gui_window_os.hpp"

#include <windows.h>

#include <cmath>
#include <memory>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>

namespace cvsb::platform {

// Win32 windows belong to the thread that made them. What is prepared: GLFW
// loads XInput at its start (for joysticks, which the window never reads) and
// unloads it at its end, and Wine's XInput lets its worker thread run on into
// the unloaded module then (Wine's crash box as the program ends, mostly while
// an installer upgrade ends it). Loaded here once more and never freed, it stays
// until the process ends: Windows' own does not mind either way.
void prepare_gui_threads() { LoadLibraryExW(L"xinput1_4.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

void serve_window_calls() {
    // Delivers the messages other threads sent (and wait on); posted ones stay queued.
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

// The window class took the icon resource GLFW_ICON of the program file when
// GLFW registered it: Explorer, the taskbar and Alt+Tab show the same one.
void set_window_icons(GLFWwindow*, const std::vector<WindowIcon>&) {}

namespace {

constexpr wchar_t kPageBackgroundProp[] = L"CorvellaSonobridgePageBackground";

// The window's own procedure (GLFW's) and the brush of the page's colour.
struct PageBackground {
    WNDPROC glfw_proc = nullptr;
    HBRUSH brush = nullptr;
    bool erase = true;  // the window has not been painted since it was shown

    ~PageBackground() {
        if (brush) DeleteObject(brush);
    }
};

BYTE colour_byte(float value) {
    const float clamped = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
    return static_cast<BYTE>(std::lround(clamped * 255.0f));
}

// GLFW answers WM_ERASEBKGND without erasing, so that painting never flickers
// under its frames; but when the window is shown, the system puts its client
// area on screen before a frame is drawn into it. Until the first paint after
// a show, the erase fills it with the page's colour instead.
LRESULT CALLBACK page_background_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* bg = static_cast<PageBackground*>(GetPropW(hwnd, kPageBackgroundProp));
    if (!bg) return DefWindowProcW(hwnd, message, wparam, lparam);
    const WNDPROC glfw_proc = bg->glfw_proc;
    switch (message) {
    case WM_SHOWWINDOW:
        if (!wparam) bg->erase = true;
        break;
    case WM_ERASEBKGND:
        if (bg->erase) {
            RECT client;
            GetClientRect(hwnd, &client);
            FillRect(reinterpret_cast<HDC>(wparam), &client, bg->brush);
            return TRUE;
        }
        break;
    case WM_PAINT: {
        const LRESULT result = CallWindowProcW(glfw_proc, hwnd, message, wparam, lparam);
        if (IsWindowVisible(hwnd)) bg->erase = false;
        return result;
    }
    case WM_NCDESTROY:
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(glfw_proc));
        RemovePropW(hwnd, kPageBackgroundProp);
        delete bg;
        break;
    default:
        break;
    }
    return CallWindowProcW(glfw_proc, hwnd, message, wparam, lparam);
}

}  // namespace

void set_window_background(GLFWwindow* window, float r, float g, float b) {
    const HWND hwnd = glfwGetWin32Window(window);
    if (!hwnd || GetPropW(hwnd, kPageBackgroundProp)) return;
    auto bg = std::make_unique<PageBackground>();
    bg->brush = CreateSolidBrush(RGB(colour_byte(r), colour_byte(g), colour_byte(b)));
    bg->glfw_proc = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_WNDPROC));
    if (!bg->brush || !bg->glfw_proc || !SetPropW(hwnd, kPageBackgroundProp, bg.get())) return;
    if (!SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&page_background_proc))) {
        RemovePropW(hwnd, kPageBackgroundProp);
        return;
    }
    bg.release();  // the window's until it is destroyed (WM_NCDESTROY)
}

}  // namespace cvsb::platform
