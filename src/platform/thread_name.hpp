// Thread names: kept per thread for the logger and set on the kernel thread too
// (cut to 15 bytes there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cvsb::platform {

// The longest name kept for the logger; a longer one is cut.
inline constexpr std::size_t kThreadNameMax = 47;

void set_thread_name(std::string_view name);
// The name set on this thread, or empty when none was set.
std::string current_thread_name();
// A small per-process number for unnamed threads ("ThreadId(07)").
std::uint64_t current_thread_number();

// The operating system's name of this thread alone (what debuggers and ps
// show); set_thread_name sets it too.
void set_os_thread_name(std::string_view name);

}  // namespace cvsb::platform
