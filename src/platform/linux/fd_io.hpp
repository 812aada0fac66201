// Writing through a file descriptor, shared by the platform's file modules.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.hpp"

namespace cvsb::platform {

// Writes every byte, retrying short and interrupted writes; errors read
// "<os text> (os error N)". `written`, when given, holds how many bytes went out,
// also when the write fails part-way.
Status write_all_to_fd(int fd, std::string_view bytes, std::size_t* written = nullptr);

// The error of an open with O_NOFOLLOW: ELOOP there means a symbolic link stands
// in the file's place, said as such; any other errno as os_error gives it.
Error no_follow_open_error(int errnum);

}  // namespace cvsb::platform
