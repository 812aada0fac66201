// A bounded one-to-many channel: senders publish items that every receiver gets
// in send order. A send never blocks; with no receiver it discards the item. A
// receiver that falls more than `capacity` items behind is told how many it
// skipped, then continues with the oldest item still held. When every sender is
// gone, receivers drain what is left and then see Closed.
//
//   auto [tx, rx0] = make_broadcast<int>(128);
//   auto rx = tx.subscribe();            // sees only items sent from now on
//   tx.send(7);
//   auto r = rx.try_recv();              // Item / Lagged / Closed / Empty
//
// Waiting from Boost.Asio coroutines: util::wait_ready(rx) (util/async_wait.hpp),
// then try_recv.
// A BroadcastSubscriber subscribes later without counting as a sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/wake_list.hpp"

namespace cvsb::util {

enum class RecvStatus : std::uint8_t { Item, Lagged, Closed, Empty };

template <class T>
struct Received {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> item;      // set with Item
    std::uint64_t skipped = 0;  // set with Lagged: items lost, oldest first
};

namespace detail {

template <class T>
struct BroadcastShared {
    explicit BroadcastShared(std::size_t cap) : slots(cap == 0 ? 1 : cap) {}

    std::mutex mu;
    std::vector<std::optional<T>> slots;  // item with sequence s lives at s % capacity
    std::uint64_t head = 0;               // sequence of the next item sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
    bool closed = false;
    WakeList waiters;

    std::uint64_t capacity() const { return slots.size(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;
template <class T>
class BroadcastSubscriber;

template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default;
    BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lock(s_->mu);
            ++s_->senders;
        }
    }
    BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~BroadcastSender() { reset(); }

    // Releases this sender; the last one closes the channel.
    void reset() {
        if (!s_) return;
        std::vector<WakeList::Wake> woken;
        {
            std::lock_guard lock(s_->mu);
            if (--s_->senders == 0) {
                s_->closed = true;
                woken = s_->waiters.take_all();
            }
        }
        WakeList::fire(woken);
        s_.reset();
    }

    // Publishes one item. Returns false (and discards the item) when nobody
    // is subscribed. Never blocks beyond the channel's own short lock.
    bool send(T item) {
        if (!s_) return false;
        std::vector<WakeList::Wake> woken;
        {
            std::lock_guard lock(s_->mu);
            if (s_->receivers == 0) return false;
            s_->slots[s_->head % s_->capacity()] = std::move(item);
            ++s_->head;
            if (!s_->waiters.empty()) woken = s_->waiters.take_all();
        }
        WakeList::fire(woken);
        return true;
    }

    // A new receiver that sees the items sent after this call.
    BroadcastReceiver<T> subscribe() const;
    // Something that can subscribe later without keeping the channel open.
    BroadcastSubscriber<T> subscriber() const;

    explicit operator bool() const { return s_ != nullptr; }

private:
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t capacity);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastShared<T>> s) : s_(std::move(s)) {}

    std::shared_ptr<detail::BroadcastShared<T>> s_;
};

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = std::move(o.s_);
            next_ = o.next_;
        }
        return *this;
    }
    ~BroadcastReceiver() { reset(); }

    void reset() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mu);
            --s_->receivers;
        }
        s_.reset();
    }

    // Takes the next item without waiting (Empty when there is none yet).
    Received<T> try_recv() {
        if (!s_) return {RecvStatus::Closed, std::nullopt, 0};
        std::lock_guard lock(s_->mu);
        return take_locked();
    }

    // Registers a one-shot wake-up for the next send or the close. Returns 0,
    // registering nothing, when something can be taken already.
    std::uint64_t add_waiter(WakeList::Wake wake) {
        if (!s_) return 0;
        std::lock_guard lock(s_->mu);
        if (next_ < s_->head || s_->closed) return 0;
        return s_->waiters.add(std::move(wake));
    }

    // Withdraws a wake-up; false when it has already been taken for firing.
    bool remove_waiter(std::uint64_t id) {
        if (!s_) return false;
        std::lock_guard lock(s_->mu);
        return s_->waiters.remove(id);
    }

    explicit operator bool() const { return s_ != nullptr; }

private:
    friend class BroadcastSender<T>;
    friend class BroadcastSubscriber<T>;
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t capacity);
    BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> s, std::uint64_t next)
        : s_(std::move(s)), next_(next) {}

    Received<T> take_locked() {
        auto& s = *s_;
        if (s.head - next_ > s.capacity()) {
            std::uint64_t oldest = s.head - s.capacity();
            Received<T> r{RecvStatus::Lagged, std::nullopt, oldest - next_};
            next_ = oldest;
            return r;
        }
        if (next_ < s.head) {
            Received<T> r{RecvStatus::Item, *s.slots[next_ % s.capacity()], 0};
            ++next_;
            return r;
        }
        if (s.closed) return {RecvStatus::Closed, std::nullopt, 0};
        return {};
    }

    std::shared_ptr<detail::BroadcastShared<T>> s_;
    std::uint64_t next_ = 0;
};

// Subscribes on behalf of a sender without being one: holding it does not keep
// the channel open, and a receiver it makes after the close sees Closed at once.
template <class T>
class BroadcastSubscriber {
public:
    BroadcastSubscriber() = default;

    BroadcastReceiver<T> subscribe() const {
        if (!s_) return {};
        std::lock_guard lock(s_->mu);
        ++s_->receivers;
        return BroadcastReceiver<T>(s_, s_->head);
    }

    explicit operator bool() const { return s_ != nullptr; }

private:
    friend class BroadcastSender<T>;
    explicit BroadcastSubscriber(std::shared_ptr<detail::BroadcastShared<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::BroadcastShared<T>> s_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    return subscriber().subscribe();
}

template <class T>
BroadcastSubscriber<T> BroadcastSender<T>::subscriber() const {
    return BroadcastSubscriber<T>(s_);
}

// A channel holding `capacity` items, with its first sender and receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
    auto s = std::make_shared<detail::BroadcastShared<T>>(capacity);
    s->senders = 1;
    s->receivers = 1;
    return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

}  // namespace cvsb::util
