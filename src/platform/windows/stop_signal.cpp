#include "platform/stop_signal.hpp"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/thread_name.hpp"
#include "platform/windows/user_events.hpp"

// Windows asks a program to stop in two ways: console control events (Ctrl+C,
// Ctrl+Break, closing the console window, and for console programs log-off and
// shut-down) and, for a program with windows, the end-of-session messages. Both
// are turned into one stop request, numbered like SIGINT (Ctrl+C, Ctrl+Break) and
// SIGTERM (everything else), that the waiter takes as on Linux. A third way is
// our own: a copy of the program that started this one sets this process's
// named stop event (per user and process id), taken as SIGTERM.

namespace cvsb::platform {
namespace {

std::once_flag g_installed;
HANDLE g_pending = nullptr;  // auto-reset: one request is taken once
HANDLE g_asked = nullptr;    // the named stop event another copy sets; auto-reset
std::atomic<int> g_signal{0};
// How long a close or end-of-session handler holds the system off while the
// main thread shuts down; the process normally ends before this runs out.
constexpr DWORD kHoldForShutdownMs = 20000;
constexpr DWORD kWatcherStartLimitMs = 5000;

void request_stop(int sig) {
    g_signal = sig;
    SetEvent(g_pending);
}

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            request_stop(SIGINT);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Returning lets the system end the process at once: wait instead,
            // until the orderly shut-down has ended it.
            request_stop(SIGTERM);
            Sleep(kHoldForShutdownMs);
            return TRUE;
        default:
            return FALSE;
    }
}

std::wstring stop_event_name(const std::wstring& sid, int pid) {
    return L"Local\\CorvellaSonobridge.Stop." + sid + L"." + std::to_wstring(pid);
}

LRESULT CALLBACK session_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            if (wparam) {
                // The session ends once this returns: shut down first.
                request_stop(SIGTERM);
                Sleep(kHoldForShutdownMs);
            }
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

// A hidden top-level window of its own (message-only windows miss the session
// broadcasts) on a thread of its own, so the messages arrive whatever the main
// thread is doing. `ready` is set once the window exists (or cannot).
void run_session_watcher(HANDLE ready) {
    set_thread_name("cvsb-session");
    struct SetOnExit {
        HANDLE h;
        ~SetOnExit() { SetEvent(h); }
    };
    std::optional<SetOnExit> signal_ready{SetOnExit{ready}};
    WNDCLASSW wc{};
    wc.lpfnWndProc = session_window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"CorvellaSonobridgeSession";
    if (!RegisterClassW(&wc)) return;
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                wc.hInstance, nullptr);
    if (hwnd == nullptr) return;
    signal_ready.reset();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

void block_stop_signals() {
    std::call_once(g_installed, [] {
        g_pending = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // Without it only the copy that started this one cannot ask it to stop.
        const ThisUser me = this_user();
        if (me.sid) {
            if (auto asked = make_user_event(me, stop_event_name(*me.sid, current_pid()), "stop")) g_asked = *asked;
        }
        SetConsoleCtrlHandler(nullptr, FALSE);  // a parent may have told us to ignore Ctrl+C
        SetConsoleCtrlHandler(on_console_event, TRUE);
        // The watcher's window is made before the caller goes on: two threads
        // bringing up the window system at once can deadlock in its start-up.
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        try {
            std::thread(run_session_watcher, ready).detach();
            WaitForSingleObject(ready, kWatcherStartLimitMs);
        } catch (const std::system_error&) {
            // Without the watcher only the end-of-session stop is lost.
        }
    });
}

void ignore_broken_pipe() {
    // No SIGPIPE on Windows: a write to a closed pipe or socket is an error value.
}

std::optional<int> wait_for_stop_signal_for(std::chrono::milliseconds limit) {
    if (g_pending == nullptr) {
        std::this_thread::sleep_for(limit);
        return std::nullopt;
    }
    const auto ms = limit.count() < 0 ? 0 : limit.count();
    const HANDLE handles[2] = {g_pending, g_asked};
    const DWORD got = WaitForMultipleObjects(g_asked != nullptr ? 2 : 1, handles, FALSE, static_cast<DWORD>(ms));
    if (got == WAIT_OBJECT_0) return g_signal.load();
    if (got == WAIT_OBJECT_0 + 1) return SIGTERM;
    return std::nullopt;
}

bool ask_process_to_stop(int pid) {
    const ThisUser me = this_user();
    return pid > 0 && me.sid && set_user_event(me, stop_event_name(*me.sid, pid));
}

}  // namespace cvsb::platform
