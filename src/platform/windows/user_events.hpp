// Named events that only this user may use: made with a DACL that admits that
// user alone, and, when found already there, used only when this user made
// them. The doorbells between starts of the program and the stop requests
// between its copies are such events.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace cvsb::platform {

// This process's user, as the token says.
struct ThisUser {
    std::vector<std::uint8_t> user;   // TOKEN_USER
    std::vector<std::uint8_t> owner;  // TOKEN_OWNER
    std::optional<std::wstring> sid;  // the user's SID as text
};
ThisUser this_user();

// Makes (or opens, when this user made it) the auto-reset event `name`, that
// only this user may wait on or set; `what` names it in the errors.
Result<HANDLE> make_user_event(const ThisUser& me, const std::wstring& name, const char* what);
// Sets the event `name` when it is there and this user's; false otherwise.
bool set_user_event(const ThisUser& me, const std::wstring& name);

}  // namespace cvsb::platform
