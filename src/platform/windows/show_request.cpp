#include "platform/show_request.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/thread_name.hpp"
#include "platform/windows/win_text.hpp"

namespace cvsb::platform {
namespace {

// A TOKEN_USER or TOKEN_OWNER of this process, as its bytes.
std::vector<std::uint8_t> token_info(TOKEN_INFORMATION_CLASS what) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, what, nullptr, 0, &size);
    std::vector<std::uint8_t> buf(size);
    if (size == 0 || !GetTokenInformation(token, what, buf.data(), size, &size)) buf.clear();
    CloseHandle(token);
    return buf;
}

PSID user_sid(const std::vector<std::uint8_t>& user) {
    return user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}
PSID owner_sid(const std::vector<std::uint8_t>& owner) {
    return owner.empty() ? nullptr : reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner;
}

std::optional<std::wstring> sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return std::nullopt;
    std::wstring out(text);
    LocalFree(text);
    return out;
}

// The event's name: in the session's own namespace, one per user and per-user
// folder (a 64-bit FNV-1a of the folder's path, upper-cased as Windows compares).
std::wstring event_name(const std::wstring& sid, const std::filesystem::path& dir, Bell bell) {
    std::uint64_t h = 14695981039346656037ull;
    for (wchar_t c : dir.wstring()) {
        const auto up = static_cast<std::uint16_t>(c < 0x80 && c >= L'a' && c <= L'z' ? c - 32 : c);
        h = (h ^ (up & 0xff)) * 1099511628211ull;
        h = (h ^ (up >> 8)) * 1099511628211ull;
    }
    const std::wstring what = bell == Bell::Quit ? L"Quit" : L"ShowWindow";
    return L"Local\\CorvellaSonobridge." + what + L"." + sid + widen(fmt::format(".{:016x}", h));
}

// An event someone else made under our name is not ours to use.
bool owned_by_us(HANDLE event, PSID user, PSID owner) {
    PSID object_owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(event, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &object_owner, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS) {
        return false;
    }
    const bool ours = object_owner != nullptr && ((user != nullptr && EqualSid(object_owner, user)) ||
                                                  (owner != nullptr && EqualSid(object_owner, owner)));
    LocalFree(sd);
    return ours;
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

constexpr DWORD kListenAccess = SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL;

// A handle that is closed unless released.
struct OwnedHandle {
    HANDLE h = nullptr;
    ~OwnedHandle() {
        if (h) CloseHandle(h);
    }
    HANDLE release() { return std::exchange(h, nullptr); }
};

// One bell's event, made or opened for listening: only this user may wait on it
// or set it, nobody else gets any right, and one someone else made is refused.
Result<HANDLE> listen_event(const std::wstring& sid, const std::filesystem::path& dir, Bell bell, PSID user,
                            PSID owner) {
    const char* what = bell == Bell::Quit ? "quit" : "show";
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring sddl = L"D:P(A;;0x00120002;;;" + sid + L")";  // SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        return win_error(fmt::format("build the {} event's security", what), GetLastError());
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE event = CreateEventExW(&sa, event_name(sid, dir, bell).c_str(), 0, kListenAccess);
    const DWORD created = GetLastError();
    LocalFree(sd);
    if (event == nullptr) return win_error(fmt::format("create the {} event", what), created);
    if (created == ERROR_ALREADY_EXISTS && !owned_by_us(event, user, owner)) {
        CloseHandle(event);
        return Error(fmt::format("the {} event exists already and belongs to someone else", what));
    }
    return event;
}

}  // namespace

Result<std::unique_ptr<ShowRequestListener>> ShowRequestListener::start(const std::filesystem::path& dir,
                                                                        std::function<void(Bell)> on_request) {
    const auto user = token_info(TokenUser);
    const auto owner = token_info(TokenOwner);
    const auto sid = sid_text(user_sid(user));
    if (!sid) return win_error("read this user's SID", GetLastError());
    CVSB_TRY(HANDLE show_event, listen_event(*sid, dir, Bell::ShowWindow, user_sid(user), owner_sid(owner)));
    OwnedHandle show{show_event};
    CVSB_TRY(HANDLE quit_event, listen_event(*sid, dir, Bell::Quit, user_sid(user), owner_sid(owner)));
    OwnedHandle quit{quit_event};
    OwnedHandle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (stop.h == nullptr) return win_error("create the listener's stop event", GetLastError());
    return std::unique_ptr<ShowRequestListener>(
        new EventListener(show.release(), quit.release(), stop.release(), std::move(on_request)));
}

bool ring_show_request(const std::filesystem::path& dir, Bell bell) {
    const auto user = token_info(TokenUser);
    const auto owner = token_info(TokenOwner);
    const auto sid = sid_text(user_sid(user));
    if (!sid) return false;
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE | READ_CONTROL, FALSE, event_name(*sid, dir, bell).c_str());
    if (event == nullptr) return false;
    bool rung = false;
    if (owned_by_us(event, user_sid(user), owner_sid(owner))) {
        // We were started by the user just now, so we may hand the foreground on.
        if (bell == Bell::ShowWindow) AllowSetForegroundWindow(ASFW_ANY);
        rung = SetEvent(event) != 0;
    }
    CloseHandle(event);
    return rung;
}

}  // namespace cvsb::platform
