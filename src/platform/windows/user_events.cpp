#include "platform/windows/user_events.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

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

PSID user_sid(const ThisUser& me) {
    return me.user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(me.user.data())->User.Sid;
}
PSID owner_sid(const ThisUser& me) {
    return me.owner.empty() ? nullptr : reinterpret_cast<const TOKEN_OWNER*>(me.owner.data())->Owner;
}

std::optional<std::wstring> sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return std::nullopt;
    std::wstring out(text);
    LocalFree(text);
    return out;
}

// An event someone else made under our name is not ours to use.
bool owned_by_us(HANDLE event, const ThisUser& me) {
    PSID object_owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(event, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &object_owner, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS) {
        return false;
    }
    const PSID user = user_sid(me);
    const PSID owner = owner_sid(me);
    const bool ours = object_owner != nullptr && ((user != nullptr && EqualSid(object_owner, user)) ||
                                                  (owner != nullptr && EqualSid(object_owner, owner)));
    LocalFree(sd);
    return ours;
}

constexpr DWORD kUserEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL;

}  // namespace

ThisUser this_user() {
    ThisUser me;
    me.user = token_info(TokenUser);
    me.owner = token_info(TokenOwner);
    me.sid = sid_text(user_sid(me));
    return me;
}

Result<HANDLE> make_user_event(const ThisUser& me, const std::wstring& name, const char* what) {
    if (!me.sid) return win_error("read this user's SID", ERROR_INVALID_SID);
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring sddl = L"D:P(A;;0x00120002;;;" + *me.sid + L")";  // SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        return win_error(fmt::format("build the {} event's security", what), GetLastError());
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE event = CreateEventExW(&sa, name.c_str(), 0, kUserEventAccess);
    const DWORD created = GetLastError();
    LocalFree(sd);
    if (event == nullptr) return win_error(fmt::format("create the {} event", what), created);
    if (created == ERROR_ALREADY_EXISTS && !owned_by_us(event, me)) {
        CloseHandle(event);
        return Error(fmt::format("the {} event exists already and belongs to someone else", what));
    }
    return event;
}

bool set_user_event(const ThisUser& me, const std::wstring& name) {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE | READ_CONTROL, FALSE, name.c_str());
    if (event == nullptr) return false;
    const bool set = owned_by_us(event, me) && SetEvent(event) != 0;
    CloseHandle(event);
    return set;
}

}  // namespace cvsb::platform
