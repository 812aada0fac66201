// Thread names: kept in a thread_local for the logger and set on the kernel
// thread too (cut to 15 bytes there).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cvsb::platform {

void set_thread_name(std::string_view name);
// The name set on this thread, or empty when none was set.
const std::string& current_thread_name();
// A small per-process number for unnamed threads ("ThreadId(07)").
std::uint64_t current_thread_number();

}  // namespace cvsb::platform
