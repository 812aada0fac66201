#include "platform/show_request.hpp"

#include <windows.h>

#include <cstdint>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/thread_name.hpp"
#include "platform/windows/user_events.hpp"
#include "platform/windows/win_text.hpp"

namespace cvsb::platform {
namespace {

// A 64-bit FNV-1a of a path, upper-cased as Windows compares names.
std::uint64_t path_hash(const std::wstring& path) {
    std::uint64_t h = 14695981039346656037ull;
    for (wchar_t c : path) {
        const auto up = static_cast<std::uint16_t>(c < 0x80 && c >= L'a' && c <= L'z' ? c - 32 : c);
        h = (h ^ (up & 0xff)) * 1099511628211ull;
        h = (h ^ (up >> 8)) * 1099511628211ull;
    }
    return h;
}

// Our program file as the quit bell knows it: its full long path without the
// .exe or .com, so that the console twin beside it counts as the same program.
std::wstring program_file_key() {
    auto exe = current_exe();
    if (!exe) return {};
    std::wstring path = widen(*exe);
    std::wstring longer(32768, L'\0');
    const DWORD n = GetLongPathNameW(path.c_str(), longer.data(), static_cast<DWORD>(longer.size()));
    if (n > 0 && n < longer.size()) path.assign(longer.data(), n);
    std::wstring upper(path.size() + 1, L'\0');
    const int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.c_str(), static_cast<int>(path.size()),
                                upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
    if (m > 0) path.assign(upper.data(), static_cast<std::size_t>(m));
    auto ends_with = [&](const wchar_t* ext) {
        return path.size() > 4 &&
               CompareStringOrdinal(path.c_str() + path.size() - 4, 4, ext, 4, TRUE) == CSTR_EQUAL;
    };
    if (ends_with(L".exe") || ends_with(L".com")) path.resize(path.size() - 4);
    return path;
}

// The event's name: in the session's own namespace, one per user and per-user
// folder (a hash of the folder's path); the quit bell's also per program file,
// so that only the copy run from the ringer's own file hears it (the
// uninstaller asks the installed program to quit, never a portable copy).
std::wstring event_name(const std::wstring& sid, const std::filesystem::path& dir, Bell bell) {
    std::wstring name = L"Local\\CorvellaSonobridge." + std::wstring(bell == Bell::Quit ? L"Quit" : L"ShowWindow") +
                        L"." + sid + widen(fmt::format(".{:016x}", path_hash(dir.wstring())));
    if (bell == Bell::Quit) name += widen(fmt::format(".{:016x}", path_hash(program_file_key())));
    return name;
}

class EventListener final : public ShowRequestListener {
public:
    EventListener(HANDLE show, HANDLE quit, HANDLE stop, std::function<void(Bell)> on_request)
        : show_(show), quit_(quit), stop_(stop) {
        thread_ = std::thread([this, on_request = std::move(on_request)] { run(on_request); });
    }
    ~EventListener() override {
        SetEvent(stop_);
        thread_.join();
        CloseHandle(show_);
        CloseHandle(quit_);
        CloseHandle(stop_);
    }

private:
    void run(const std::function<void(Bell)>& on_request) {
        set_thread_name("cvsb-show-request");
        const HANDLE handles[3] = {stop_, show_, quit_};
        for (;;) {
            const DWORD got = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
            if (got == WAIT_OBJECT_0 + 1) {
                on_request(Bell::ShowWindow);
            } else if (got == WAIT_OBJECT_0 + 2) {
                on_request(Bell::Quit);
            } else {
                return;  // the stop, or a failed wait
            }
        }
    }

    HANDLE show_, quit_, stop_;
    std::thread thread_;
};

// A handle that is closed unless released.
struct OwnedHandle {
    HANDLE h = nullptr;
    ~OwnedHandle() {
        if (h) CloseHandle(h);
    }
    HANDLE release() { return std::exchange(h, nullptr); }
};

}  // namespace

Result<std::unique_ptr<ShowRequestListener>> ShowRequestListener::start(const std::filesystem::path& dir,
                                                                        std::function<void(Bell)> on_request) {
    const ThisUser me = this_user();
    if (!me.sid) return win_error("read this user's SID", GetLastError());
    CVSB_TRY(HANDLE show_event, make_user_event(me, event_name(*me.sid, dir, Bell::ShowWindow), "show"));
    OwnedHandle show{show_event};
    CVSB_TRY(HANDLE quit_event, make_user_event(me, event_name(*me.sid, dir, Bell::Quit), "quit"));
    OwnedHandle quit{quit_event};
    OwnedHandle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (stop.h == nullptr) return win_error("create the listener's stop event", GetLastError());
    return std::unique_ptr<ShowRequestListener>(
        new EventListener(show.release(), quit.release(), stop.release(), std::move(on_request)));
}

bool ring_show_request(const std::filesystem::path& dir, Bell bell) {
    const ThisUser me = this_user();
    if (!me.sid) return false;
    // We were started by the user just now, so we may hand the foreground on.
    if (bell == Bell::ShowWindow) AllowSetForegroundWindow(ASFW_ANY);
    return set_user_event(me, event_name(*me.sid, dir, bell));
}

}  // namespace cvsb::platform
