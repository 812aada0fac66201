// A full disk as a Linux process sees it, for the tests of what writes files: no
// file grows past a size (the write that crosses it is cut short, later ones fail
// with EFBIG) until lift() or the end of the scope.
#pragma once

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>

namespace cvsb::testing {

class DiskFullAt {
public:
    explicit DiskFullAt(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    DiskFullAt(const DiskFullAt&) = delete;
    DiskFullAt& operator=(const DiskFullAt&) = delete;
    ~DiskFullAt() { lift(); }
    void lift() {
        if (lifted_) return;
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
        lifted_ = true;
    }

private:
    rlimit saved_{};
    sighandler_t old_handler_ = SIG_DFL;
    bool lifted_ = false;
};

}  // namespace cvsb::testing
#endif  // !_WIN32
