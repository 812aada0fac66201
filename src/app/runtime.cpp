#include "app/runtime.hpp"

#include <system_error>

#include "platform/thread_name.hpp"

namespace cvsb {

Runtime::Runtime() : guard_(boost::asio::make_work_guard(ctx_)) {}

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned workers) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<Runtime> rt(new Runtime());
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

}  // namespace cvsb
