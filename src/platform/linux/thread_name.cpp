#include "platform/thread_name.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace cvsb::platform {
namespace {
thread_local std::string t_name;
std::atomic<std::uint64_t> g_next_number{1};
thread_local std::uint64_t t_number = 0;
}  // namespace

void set_thread_name(std::string_view name) {
    t_name.assign(name);
    // The main thread's kernel name is the process name (ps, top, killall): keep it.
    if (::gettid() == ::getpid()) return;
    std::string kernel(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kernel.c_str());
}

const std::string& current_thread_name() { return t_name; }

std::uint64_t current_thread_number() {
    if (t_number == 0) t_number = g_next_number.fetch_add(1);
    return t_number;
}

}  // namespace cvsb::platform
