#include "platform/thread_name.hpp"

#include <pthread.h>
#include <unistd.h>

#include <string>

namespace cvsb::platform {

void set_os_thread_name(std::string_view name) {
    // The main thread's kernel name is the process name (ps, top, killall): keep it.
    if (::gettid() == ::getpid()) return;
    std::string kernel(name.substr(0, 15));
    pthread_setname_np(pthread_self(), kernel.c_str());
}

}  // namespace cvsb::platform
