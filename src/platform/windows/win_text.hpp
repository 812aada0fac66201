// Text at the Windows boundary: UTF-8 inside the program, UTF-16 at every call,
// and the system's error texts in the program's "<text> (os error N)" form.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace cvsb::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// "<the system's message> (os error N)" for a Win32 or Winsock error code.
std::string win_error_text(unsigned long code);
// The same as an error value; a missing file or folder carries not_found, an
// existing one already_exists.
Error win_error(unsigned long code);
Error win_error(std::string context, unsigned long code);

}  // namespace cvsb::platform
