// Waiting on a broadcast receiver from Boost.Asio without a thread per receiver:
//
//   auto r = co_await util::async_recv(rx, asio::use_awaitable);
//
// Completes with (error_code, Received<T>): an Item, a Lagged report or Closed.
// The wait supports per-operation cancellation (so it can race other waits with
// awaitable operators); a cancelled wait completes with operation_aborted and
// takes nothing from the channel. Include this only where Asio is used anyway.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include "util/broadcast.hpp"

namespace cvsb::util {

namespace detail {

struct BroadcastOpBase {
    virtual ~BroadcastOpBase() = default;
    virtual void abandon() = 0;
};

// Per execution context: the receives still waiting there. When the context
// shuts down, their handlers are destroyed (as the context does with its own
// pending work) and later wake-ups from sender threads post nothing.
struct BroadcastGate {
    std::mutex mu;
    bool open = true;
    std::unordered_map<BroadcastOpBase*, std::weak_ptr<BroadcastOpBase>> pending;
};

class BroadcastWaitService : public boost::asio::execution_context::service {
public:
    using key_type = BroadcastWaitService;
    inline static boost::asio::execution_context::id id;

    explicit BroadcastWaitService(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx), gate_(std::make_shared<BroadcastGate>()) {}

    std::shared_ptr<BroadcastGate> gate() const { return gate_; }

private:
    void shutdown() override {
        std::unordered_map<BroadcastOpBase*, std::weak_ptr<BroadcastOpBase>> left;
        {
            std::lock_guard lock(gate_->mu);
            gate_->open = false;
            left.swap(gate_->pending);
        }
        for (auto& [raw, weak] : left) {
            if (auto op = weak.lock()) op->abandon();
        }
    }
    std::shared_ptr<BroadcastGate> gate_;
};

template <class T, class Handler, class WorkExecutor>
struct BroadcastRecvOp final : BroadcastOpBase,
                               std::enable_shared_from_this<BroadcastRecvOp<T, Handler, WorkExecutor>> {
    BroadcastRecvOp(BroadcastReceiver<T>& r, Handler h, WorkExecutor w, std::shared_ptr<BroadcastGate> g)
        : rx(&r), handler(std::move(h)), work(std::move(w)), gate(std::move(g)) {}

    BroadcastReceiver<T>* rx;
    std::mutex mu;  // guards handler and work against a concurrent shutdown
    std::optional<Handler> handler;
    std::optional<WorkExecutor> work;  // keeps the handler's context running while we wait
    std::shared_ptr<BroadcastGate> gate;
    std::atomic<bool> done{false};
    std::uint64_t waiter_id = 0;

    // Takes the handler and the work guard out under the lock, so the caller calls or
    // destroys them outside every lock.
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
    void finish(boost::system::error_code ec, Received<T> r) {
        auto [h, keep] = take();
        {
            std::lock_guard lock(gate->mu);
            gate->pending.erase(this);
        }
        if (!h) return;
        boost::asio::get_associated_cancellation_slot(*h).clear();
        std::move (*h)(ec, std::move(r));
    }

    template <class F>
    void post_locked(F f) {
        // Caller holds gate->mu and has checked that the gate is open.
        std::lock_guard lock(mu);
        if (work) boost::asio::post(*work, std::move(f));
    }

    void on_woken() {
        auto r = rx->try_recv();
        if (r.status == RecvStatus::Empty) {
            // Someone else emptied the receiver in between: wait again.
            done.store(false);
            if (arm()) return;
            r = rx->try_recv();
        }
        finish({}, std::move(r));
    }

    // Registers the wake-up; false when something can be taken already.
    bool arm() {
        {
            std::lock_guard lock(gate->mu);
            gate->pending.emplace(this, this->shared_from_this());
        }
        auto self = this->shared_from_this();
        waiter_id = rx->add_waiter([self] {
            if (self->done.exchange(true)) return;
            std::lock_guard lock(self->gate->mu);
            if (self->gate->open) self->post_locked([self] { self->on_woken(); });
        });
        return waiter_id != 0;
    }

    void cancel() {
        if (!rx->remove_waiter(waiter_id) || done.exchange(true)) return;
        auto self = this->shared_from_this();
        std::lock_guard lock(gate->mu);
        if (gate->open) {
            post_locked([self] { self->finish(boost::asio::error::operation_aborted, Received<T>{}); });
        }
    }

    void abandon() override {
        done.store(true);
        rx->remove_waiter(waiter_id);
        [[maybe_unused]] auto [h, keep] = take();
        // h and keep are destroyed here, outside every lock.
    }
};

}  // namespace detail

template <class T, class CompletionToken>
auto async_recv(BroadcastReceiver<T>& rx, CompletionToken&& token) {
    using Signature = void(boost::system::error_code, Received<T>);
    return boost::asio::async_initiate<CompletionToken, Signature>(
        [&rx](auto handler) {
            using Handler = decltype(handler);
            auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
            auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
            auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
            auto gate = boost::asio::use_service<detail::BroadcastWaitService>(ctx).gate();
            using Op = detail::BroadcastRecvOp<T, Handler, decltype(work)>;
            auto op = std::make_shared<Op>(rx, std::move(handler), std::move(work), std::move(gate));

            auto r = rx.try_recv();
            if (r.status == RecvStatus::Empty) {
                // The slot is set up before the wake-up can fire, so a completion
                // never races its installation.
                auto slot = boost::asio::get_associated_cancellation_slot(*op->handler);
                if (slot.is_connected()) {
                    slot.assign([op](boost::asio::cancellation_type) { op->cancel(); });
                }
                if (op->arm()) return;
                r = rx.try_recv();
            }
            op->done.store(true);
            auto post_ex = *op->work;
            boost::asio::post(post_ex, [op, r = std::move(r)]() mutable { op->finish({}, std::move(r)); });
        },
        token);
}

}  // namespace cvsb::util
