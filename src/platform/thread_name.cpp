#include "platform/thread_name.hpp"

#include <algorithm>
#include <atomic>

namespace cvsb::platform {
namespace {

// Trivially destructible, so a thread registers no destructor for it: the
// Windows build's threads (mingw-w64's emulated thread-locals with winpthreads)
// free a thread-local's storage before they run its destructor, which then
// frees whatever the freed storage holds by then, and a short-lived thread
// leaves the heap broken behind it.
struct ThreadName {
    char text[kThreadNameMax];
    std::uint8_t size;
};
thread_local ThreadName t_name{};
std::atomic<std::uint64_t> g_next_number{1};
thread_local std::uint64_t t_number = 0;

}  // namespace

void set_thread_name(std::string_view name) {
    name = name.substr(0, kThreadNameMax);
    std::copy(name.begin(), name.end(), t_name.text);
    t_name.size = static_cast<std::uint8_t>(name.size());
    set_os_thread_name(name);
}

std::string current_thread_name() { return std::string(t_name.text, t_name.size); }

std::uint64_t current_thread_number() {
    if (t_number == 0) t_number = g_next_number.fetch_add(1);
    return t_number;
}

}  // namespace cvsb::platform
