// An open file or socket of the operating system as the platform layer hands it
// around: a descriptor on Linux, a HANDLE or SOCKET on Windows. Every value an
// open call gives is non-negative; kNoHandle (-1, also INVALID_HANDLE_VALUE and
// INVALID_SOCKET) means none.
#pragma once

#include <cstdint>

namespace cvsb::platform {

using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

}  // namespace cvsb::platform
