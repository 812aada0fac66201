// Writing through a file handle, shared by the platform's file modules.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.hpp"

namespace cvsb::platform {

// Writes every byte, retrying short writes; errors read "<os text> (os error N)".
// `written`, when given, holds how many bytes went out, also on failure.
Status write_all_to_handle(void* handle, std::string_view bytes, std::size_t* written = nullptr);

}  // namespace cvsb::platform
