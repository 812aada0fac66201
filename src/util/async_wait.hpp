// Waiting from Boost.Asio coroutines until another thread (or task) has made a
// source ready, without taking anything from it: the one wait that the
// broadcast, watch and hand-off channels share.
//
//   while (!rx.try_take()) co_await util::wait_ready(rx);
//   co_await (util::wait_ready(a) || util::wait_ready(b));   // then look at both
//
// A source offers two calls, both safe from any thread:
//   std::uint64_t add_waiter(std::function<void()> wake);  // 0: ready already, nothing kept
//   bool remove_waiter(std::uint64_t id);                  // false: already taken for firing
// and fires every kept wake-up (outside its own lock) when it becomes ready.
//
// Because the wait takes nothing, losing a race of awaitable operators loses
// nothing. The wait supports per-operation cancellation (it then completes with
// operation_aborted) and is shutdown-aware: when its execution context shuts
// down (the runtime is destroyed), waits still pending are dropped together with
// the coroutines that await them, and a wake-up that comes later does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "util/wake_list.hpp"

namespace cvsb::util {

namespace detail {

struct ReadyWaitBase {
    virtual ~ReadyWaitBase() = default;
    virtual void withdraw() = 0;  // first step of an abandon: nothing is destroyed yet
    virtual void drop() = 0;      // second step: the handler is destroyed uncalled
};

// Per execution context: the waits still pending there.
struct ReadyWaitGate {
    std::mutex mu;
    bool open = true;
    std::unordered_map<ReadyWaitBase*, std::weak_ptr<ReadyWaitBase>> pending;
};

class ReadyWaitService : public boost::asio::execution_context::service {
public:
    using key_type = ReadyWaitService;
    inline static boost::asio::execution_context::id id;

    explicit ReadyWaitService(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx), gate_(std::make_shared<ReadyWaitGate>()) {}

    std::shared_ptr<ReadyWaitGate> gate() const { return gate_; }

private:
    // Every source is still alive while its waits are withdrawn; only then are
    // the coroutines destroyed (which may destroy sources of other waits).
    void shutdown() override {
        std::vector<std::shared_ptr<ReadyWaitBase>> left;
        {
            std::lock_guard lock(gate_->mu);
            gate_->open = false;
            for (auto& [raw, weak] : gate_->pending)
                if (auto op = weak.lock()) left.push_back(std::move(op));
            gate_->pending.clear();
        }
        for (auto& op : left) op->withdraw();
        for (auto& op : left) op->drop();
    }
    std::shared_ptr<ReadyWaitGate> gate_;
};

template <class Source, class Handler, class WorkExecutor>
struct ReadyWaitOp final : ReadyWaitBase, std::enable_shared_from_this<ReadyWaitOp<Source, Handler, WorkExecutor>> {
    ReadyWaitOp(Source& s, Handler h, WorkExecutor w, std::shared_ptr<ReadyWaitGate> g)
        : source(&s), handler(std::move(h)), work(std::move(w)), gate(std::move(g)) {}

    Source* source;
    std::mutex mu;  // guards handler and work against a concurrent shutdown
    std::optional<Handler> handler;
    std::optional<WorkExecutor> work;  // keeps the handler's context running while we wait
    std::shared_ptr<ReadyWaitGate> gate;
    std::atomic<bool> done{false};  // a completion has been decided
    std::uint64_t waiter_id = 0;

    // Takes the handler and the work guard out under the lock, so the caller
    // calls or destroys them outside every lock.
    std::pair<std::optional<Handler>, std::optional<WorkExecutor>> take() {
        std::pair<std::optional<Handler>, std::optional<WorkExecutor>> out;
        std::lock_guard lock(mu);
        if (handler) {
            out.first.emplace(std::move(*handler));
            handler.reset();
        }
        if (work) {
            out.second.emplace(std::move(*work));
            work.reset();
        }
        return out;
    }

    // Runs on the handler's executor.
    void finish(boost::system::error_code ec) {
        auto [h, keep] = take();
        {
            std::lock_guard lock(gate->mu);
            gate->pending.erase(this);
        }
        if (!h) return;
        boost::asio::get_associated_cancellation_slot(*h).clear();
        std::move (*h)(ec);
    }

    // Posts the completion unless the context has shut down.
    void complete_later(boost::system::error_code ec) {
        auto self = this->shared_from_this();
        std::lock_guard gate_lock(gate->mu);
        if (!gate->open) return;
        std::lock_guard lock(mu);
        if (work) boost::asio::post(*work, [self, ec] { self->finish(ec); });
    }

    // Registers the wake-up; false when the source is ready already.
    bool arm() {
        {
            std::lock_guard lock(gate->mu);
            if (!gate->open) return false;
            gate->pending.emplace(this, this->shared_from_this());
        }
        auto self = this->shared_from_this();
        waiter_id = source->add_waiter([self] {
            if (!self->done.exchange(true)) self->complete_later({});
        });
        return waiter_id != 0;
    }

    void cancel() {
        if (!source->remove_waiter(waiter_id) || done.exchange(true)) return;
        complete_later(boost::asio::error::operation_aborted);
    }

    void withdraw() override {
        done.store(true);
        if (waiter_id != 0) source->remove_waiter(waiter_id);
    }
    void drop() override {
        [[maybe_unused]] auto [h, keep] = take();
        // h and keep are destroyed here, outside every lock.
    }
};

}  // namespace detail

// Completes with (error_code): success once `source` is ready, operation_aborted
// when cancelled. Takes nothing from the source.
template <class Source, class CompletionToken>
auto async_wait_ready(Source& source, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [&source](auto handler) {
            using Handler = decltype(handler);
            auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
            auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
            auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
            auto gate = boost::asio::use_service<detail::ReadyWaitService>(ctx).gate();
            using Op = detail::ReadyWaitOp<Source, Handler, decltype(work)>;
            auto op = std::make_shared<Op>(source, std::move(handler), std::move(work), std::move(gate));

            // The slot is set up before the wake-up can fire, so a completion
            // never races its installation.
            auto slot = boost::asio::get_associated_cancellation_slot(*op->handler);
            if (slot.is_connected()) slot.assign([op](boost::asio::cancellation_type) { op->cancel(); });
            if (op->arm()) return;
            // Ready now (or the context is shutting down): complete without waiting.
            op->done.store(true);
            op->complete_later({});
        },
        token);
}

// The completion token of coroutine waits that take a failure as a value:
// co_await timer.async_wait(use_tuple) gives a tuple (error_code, results...).
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// For coroutines: true once the source is ready, false when the wait was cancelled.
template <class Source>
boost::asio::awaitable<bool> wait_ready(Source& source) {
    auto [ec] = co_await async_wait_ready(source, use_tuple);
    co_return !ec;
}

}  // namespace cvsb::util
