// A one-slot channel from one producer task to one consumer task: the producer
// puts an item and, while the slot is still full, waits until the consumer has
// taken it, so it never gets further ahead than one item. Either side going away
// ends the other's wait.
//
//   auto [out, in] = util::make_handoff<Event>();
//   bool taken = co_await out.put(ev);    // false: the consumer is gone, ev dropped
//   co_await util::wait_ready(in);        // an item, or the producer is gone
//   if (auto ev = in.try_take()) ...      // none and in.closed(): nothing more comes
//
// Both waits go through util/async_wait.hpp (cancellable, shutdown-aware).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "util/async_wait.hpp"
#include "util/wake_list.hpp"

namespace cvsb::util {

namespace handoff_detail {

template <class T>
struct Shared {
    std::mutex mu;
    std::optional<T> slot;
    bool producer_alive = true;
    bool consumer_alive = true;
    WakeList consumer_waiters;  // wait for an item or the producer's end
    WakeList producer_waiters;  // wait for room or the consumer's end
};

}  // namespace handoff_detail

template <class T>
class HandoffReceiver {
public:
    HandoffReceiver() = default;
    explicit HandoffReceiver(std::shared_ptr<handoff_detail::Shared<T>> s) : s_(std::move(s)) {}
    HandoffReceiver(HandoffReceiver&&) noexcept = default;
    HandoffReceiver& operator=(HandoffReceiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~HandoffReceiver() { release(); }

    std::optional<T> try_take() {
        if (!s_) return std::nullopt;
        std::optional<T> out;
        std::vector<WakeList::Wake> woken;
        {
            std::lock_guard lock(s_->mu);
            if (!s_->slot) return std::nullopt;
            out = std::move(s_->slot);
            s_->slot.reset();
            woken = s_->producer_waiters.take_all();
        }
        WakeList::fire(woken);
        return out;
    }

    // The producer is gone and nothing is left to take.
    bool closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mu);
        return !s_->slot && !s_->producer_alive;
    }

    // Gives up the channel: a waiting or later put returns false.
    void release() {
        if (!s_) return;
        std::vector<WakeList::Wake> woken;
        {
            std::lock_guard lock(s_->mu);
            s_->consumer_alive = false;
            s_->slot.reset();
            woken = s_->producer_waiters.take_all();
        }
        WakeList::fire(woken);
        s_.reset();
    }

    // The waitable face: ready when there is an item or the producer is gone.
    std::uint64_t add_waiter(WakeList::Wake wake) {
        if (!s_) return 0;
        std::lock_guard lock(s_->mu);
        if (s_->slot || !s_->producer_alive) return 0;
        return s_->consumer_waiters.add(std::move(wake));
    }
    bool remove_waiter(std::uint64_t id) {
        if (!s_) return false;
        std::lock_guard lock(s_->mu);
        return s_->consumer_waiters.remove(id);
    }

private:
    std::shared_ptr<handoff_detail::Shared<T>> s_;
};

template <class T>
class HandoffSender {
public:
    HandoffSender() = default;
    explicit HandoffSender(std::shared_ptr<handoff_detail::Shared<T>> s) : s_(std::move(s)) {}
    HandoffSender(HandoffSender&&) noexcept = default;
    HandoffSender& operator=(HandoffSender&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~HandoffSender() { release(); }

    // Puts the item, first waiting for the slot to be empty. False (the item
    // dropped) when the consumer is gone or the wait was cancelled.
    boost::asio::awaitable<bool> put(T item) {
        for (;;) {
            if (!s_) co_return false;
            std::vector<WakeList::Wake> woken;
            bool placed = false;
            {
                std::lock_guard lock(s_->mu);
                if (!s_->consumer_alive) co_return false;
                if (!s_->slot) {
                    s_->slot = std::move(item);
                    woken = s_->consumer_waiters.take_all();
                    placed = true;
                }
            }
            if (placed) {
                WakeList::fire(woken);
                co_return true;
            }
            Room room{s_.get()};
            if (!co_await wait_ready(room)) co_return false;
        }
    }

    void release() {
        if (!s_) return;
        std::vector<WakeList::Wake> woken;
        {
            std::lock_guard lock(s_->mu);
            s_->producer_alive = false;
            woken = s_->consumer_waiters.take_all();
        }
        WakeList::fire(woken);
        s_.reset();
    }

private:
    // The producer's waitable face: ready when the slot is empty or the consumer is gone.
    struct Room {
        handoff_detail::Shared<T>* s;
        std::uint64_t add_waiter(WakeList::Wake wake) {
            std::lock_guard lock(s->mu);
            if (!s->slot || !s->consumer_alive) return 0;
            return s->producer_waiters.add(std::move(wake));
        }
        bool remove_waiter(std::uint64_t id) {
            std::lock_guard lock(s->mu);
            return s->producer_waiters.remove(id);
        }
    };

    std::shared_ptr<handoff_detail::Shared<T>> s_;
};

template <class T>
std::pair<HandoffSender<T>, HandoffReceiver<T>> make_handoff() {
    auto s = std::make_shared<handoff_detail::Shared<T>>();
    return {HandoffSender<T>(s), HandoffReceiver<T>(s)};
}

}  // namespace cvsb::util
