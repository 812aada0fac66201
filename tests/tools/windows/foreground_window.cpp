// foreground_window: prints which process owns the foreground window and the
// keyboard focus, and the foreground window's title, as
// "foreground_pid=N focus_pid=N title=TEXT". The Windows tests ask it whether the
// program's window has the keyboard, as no window manager decides that there.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

DWORD pid_of(HWND window) {
    DWORD pid = 0;
    if (window) GetWindowThreadProcessId(window, &pid);
    return pid;
}

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int main() {
    HWND foreground = GetForegroundWindow();
    wchar_t title[256] = L"";
    if (foreground) GetWindowTextW(foreground, title, 256);
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    HWND focus = nullptr;
    if (foreground && GetGUIThreadInfo(GetWindowThreadProcessId(foreground, nullptr), &info)) focus = info.hwndFocus;
    std::printf("foreground_pid=%lu focus_pid=%lu title=%s\n", pid_of(foreground), pid_of(focus), utf8(title).c_str());
    return 0;
}
