#include "platform/tray_indicator.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <deque>
#include <vector>

#include "platform/windows/tray_icon.hpp"
#include "platform/windows/win_text.hpp"

namespace cvsb::platform {
namespace {

constexpr wchar_t kWindowClass[] = L"CorvellaSonobridgeTray";
constexpr UINT kNotifyMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
// Menu command ids are the item's position plus this (0 means "nothing chosen").
constexpr UINT kFirstCommand = 1;
// A flood of messages cannot hold a turn forever.
constexpr int kMaxMessagesPerPump = 1000;

struct GdiObject {
    HGDIOBJ h = nullptr;
    ~GdiObject() {
        if (h) DeleteObject(h);
    }
};

}  // namespace

NativeTrayIcon::Impl::~Impl() {
    if (icon) DestroyIcon(icon);
}

NativeTrayIcon::NativeTrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NativeTrayIcon::NativeTrayIcon(NativeTrayIcon&&) noexcept = default;
NativeTrayIcon& NativeTrayIcon::operator=(NativeTrayIcon&&) noexcept = default;
NativeTrayIcon::~NativeTrayIcon() = default;

Result<NativeTrayIcon> NativeTrayIcon::create(const std::uint8_t* rgba, int width, int height) {
    // Colour: a 32-bit top-down DIB in B, G, R, A order with straight alpha.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    GdiObject colour{CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0)};
    if (!colour.h || !bits) return win_error("create the icon's colour bitmap", GetLastError());
    auto* out = static_cast<std::uint8_t*>(bits);
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < pixels; ++i) {
        out[i * 4 + 0] = rgba[i * 4 + 2];
        out[i * 4 + 1] = rgba[i * 4 + 1];
        out[i * 4 + 2] = rgba[i * 4 + 0];
        out[i * 4 + 3] = rgba[i * 4 + 3];
    }
    GdiFlush();

    // Mask: one bit per pixel, rows padded to 16 bits, set where the icon is
    // transparent (used where alpha is not).
    const int stride = (width + 15) / 16 * 2;
    std::vector<std::uint8_t> mask_bits(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height), 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (rgba[(static_cast<std::size_t>(y) * width + x) * 4 + 3] == 0) {
                mask_bits[static_cast<std::size_t>(y) * stride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            }
        }
    }
    GdiObject mask{CreateBitmap(width, height, 1, 1, mask_bits.data())};
    if (!mask.h) return win_error("create the icon's mask", GetLastError());

    ICONINFO ii{};
    ii.fIcon = TRUE;
    ii.hbmMask = static_cast<HBITMAP>(mask.h);
    ii.hbmColor = static_cast<HBITMAP>(colour.h);
    // The icon keeps copies of both bitmaps.
    HICON icon = CreateIconIndirect(&ii);
    if (!icon) return win_error("CreateIconIndirect", GetLastError());
    auto impl = std::make_unique<Impl>();
    impl->icon = icon;
    return NativeTrayIcon(std::move(impl));
}

struct NativeTray::Impl {
    explicit Impl(NativeTrayIcon i) : icon(std::move(i)) {}

    NativeTrayIcon icon;
    std::wstring tooltip;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    bool class_registered = false;
    HWND window = nullptr;
    HMENU menu = nullptr;
    std::size_t menu_size = 0;
    UINT taskbar_created = 0;
    bool icon_added = false;
    int installs = 0;
    std::deque<std::size_t> clicks;

    NOTIFYICONDATAW notify_data() const {
        NOTIFYICONDATAW d{};
        d.cbSize = sizeof d;
        d.hWnd = window;
        d.uID = kIconId;
        d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        d.uCallbackMessage = kNotifyMessage;
        d.hIcon = icon.impl().icon;
        wcsncpy(d.szTip, tooltip.c_str(), std::size(d.szTip) - 1);
        return d;
    }

    // Hands the icon to the notification area. After an Explorer restart the
    // new taskbar knows none, but a shell that kept it refuses a second add.
    bool install_icon() {
        NOTIFYICONDATAW d = notify_data();
        const bool ok = Shell_NotifyIconW(NIM_ADD, &d) || Shell_NotifyIconW(NIM_MODIFY, &d);
        if (ok) {
            icon_added = true;
            ++installs;
        }
        return ok;
    }

    void show_menu() {
        POINT at{};
        GetCursorPos(&at);
        // Without the foreground the menu would not close when the user clicks elsewhere.
        SetForegroundWindow(window);
        const UINT chosen = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                                             at.x, at.y, 0, window, nullptr));
        // A benign message makes the task switch happen now, so the next menu opens at once.
        PostMessageW(window, WM_NULL, 0, 0);
        if (chosen >= kFirstCommand && chosen - kFirstCommand < menu_size) clicks.push_back(chosen - kFirstCommand);
    }

    LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam) {
        if (msg == kNotifyMessage) {
            switch (LOWORD(lparam)) {
            case WM_LBUTTONUP:
                clicks.push_back(0);  // the icon itself opens the window, as the first item does
                return 0;
            case WM_RBUTTONUP:
                show_menu();
                return 0;
            default:
                return 0;
            }
        }
        if (taskbar_created != 0 && msg == taskbar_created) {
            install_icon();
            return 0;
        }
        return DefWindowProcW(window, msg, wparam, lparam);
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
        if (msg == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            auto* self = static_cast<Impl*>(create->lpCreateParams);
            self->window = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self == nullptr || self->window != hwnd) return DefWindowProcW(hwnd, msg, wparam, lparam);
        return self->handle(msg, wparam, lparam);
    }

    void pump() {
        MSG m;
        for (int i = 0; i < kMaxMessagesPerPump && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE); ++i) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }

    ~Impl() {
        if (icon_added) {
            NOTIFYICONDATAW d{};
            d.cbSize = sizeof d;
            d.hWnd = window;
            d.uID = kIconId;
            Shell_NotifyIconW(NIM_DELETE, &d);
        }
        if (menu) DestroyMenu(menu);
        if (window) {
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            DestroyWindow(window);
        }
        if (class_registered) UnregisterClassW(kWindowClass, instance);
    }
};

NativeTray::NativeTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NativeTray::~NativeTray() = default;

Result<std::unique_ptr<NativeTray>> NativeTray::create(const std::vector<TrayMenuItem>& menu, NativeTrayIcon icon,
                                                       const std::string& tooltip, const std::string& /*id*/) {
    auto impl = std::make_unique<Impl>(std::move(icon));
    impl->tooltip = widen(tooltip);

    impl->menu = CreatePopupMenu();
    if (!impl->menu) return win_error("CreatePopupMenu", GetLastError());
    for (std::size_t i = 0; i < menu.size(); ++i) {
        const BOOL ok = menu[i].separator ? AppendMenuW(impl->menu, MF_SEPARATOR, 0, nullptr)
                                          : AppendMenuW(impl->menu, MF_STRING, kFirstCommand + i,
                                                        widen(menu[i].label).c_str());
        if (!ok) return win_error("AppendMenuW", GetLastError());
    }
    impl->menu_size = menu.size();

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Impl::window_proc;
    wc.hInstance = impl->instance;
    wc.lpszClassName = kWindowClass;
    if (RegisterClassExW(&wc)) {
        impl->class_registered = true;
    } else if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return win_error("RegisterClassExW", GetLastError());
    }
    // A hidden top-level window, never shown: a message-only window would be
    // simpler, but it never receives broadcasts, and "TaskbarCreated" is one.
    if (!CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Corvella Sonobridge tray", WS_POPUP, 0, 0, 0, 0, nullptr,
                         nullptr, impl->instance, impl.get())) {
        return win_error("CreateWindowExW", GetLastError());
    }
    impl->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    // An elevated process would not hear it from Explorer otherwise.
    if (impl->taskbar_created != 0) {
        ChangeWindowMessageFilterEx(impl->window, impl->taskbar_created, MSGFLT_ALLOW, nullptr);
    }
    if (!impl->install_icon()) {
        // The shell does not always say why (no taskbar yet, or one that does not answer).
        const DWORD e = GetLastError();
        if (e != ERROR_SUCCESS) return win_error("Shell_NotifyIconW", e);
        return Error("the notification area refused the icon");
    }
    return std::unique_ptr<NativeTray>(new NativeTray(std::move(impl)));
}

void NativeTray::pump() { impl_->pump(); }

// Input already in the queue, seen or not, ends the wait at once.
void NativeTray::wait() { MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE); }

void NativeTray::wake() { PostMessageW(impl_->window, WM_NULL, 0, 0); }

void NativeTray::set_ticked(std::size_t position, bool ticked) {
    if (position >= impl_->menu_size) return;
    CheckMenuItem(impl_->menu, static_cast<UINT>(kFirstCommand + position),
                  MF_BYCOMMAND | (ticked ? MF_CHECKED : MF_UNCHECKED));
}

std::optional<std::size_t> NativeTray::next_click() {
    if (impl_->clicks.empty()) return std::nullopt;
    const std::size_t i = impl_->clicks.front();
    impl_->clicks.pop_front();
    return i;
}

bool NativeTray::host_present() const { return impl_->icon_added; }

HWND native_tray_window(const NativeTray& tray) { return tray.impl().window; }

int native_tray_icon_installs(const NativeTray& tray) { return tray.impl().installs; }

}  // namespace cvsb::platform
