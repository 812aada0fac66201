#include "app/runtime.hpp"

#include <system_error>

#include "platform/thread_name.hpp"

namespace cvsb::app {

// The concurrency hint tells the scheduler how many threads run it: with one,
// it never wakes a second thread to take a handler.
Runtime::Runtime(unsigned workers) : ctx_(static_cast<int>(workers)), guard_(boost::asio::make_work_guard(ctx_)) {}

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned workers) {
    workers = std::max(1u, workers);
    std::unique_ptr<Runtime> rt(new Runtime(workers));
    try {
        for (unsigned i = 0; i < workers; ++i) {
            rt->workers_.emplace_back([ctx = &rt->ctx_] {
                platform::set_thread_name(kRuntimeThreadName);
                ctx->run();
            });
        }
    } catch (const std::system_error& e) {
        return os_error(e.code().value());  // the destructor joins what started
    }
    return rt;
}

Runtime::~Runtime() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
}

}  // namespace cvsb::app
