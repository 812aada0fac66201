// A single-value change notification between one sender and one receiver: the
// sender stores a new value, the receiver learns once per change (several changes
// before it looks count as one) and reads the current value. Releasing the sender
// closes the channel; releasing the receiver makes later sends fail, so the
// sender learns that nobody listens any more.
//
//   auto [tx, rx] = util::make_watch<bool>(false);
//   co_await util::wait_ready(rx);              // a change or the close, taking nothing
//   if (auto e = rx.take_event()) ...           // Changed (now seen) or Closed
//   auto e = co_await rx.changed();             // the two in one, when not racing
//
// Waiting goes through util/async_wait.hpp, so a receiver may wait on any
// runtime and be dropped with it at shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "util/async_wait.hpp"
#include "util/wake_list.hpp"

namespace cvsb::util {

namespace watch_detail {

template <class T>
struct Shared {
    explicit Shared(T initial) : value(std::move(initial)) {}

    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    bool receiver_alive = true;
    WakeList waiters;

    // Call with `mu` held; fire the result after releasing it.
    std::vector<WakeList::Wake> wake_locked() { return waiters.take_all(); }
};

}  // namespace watch_detail

enum class WatchEvent : std::uint8_t {
    Changed,    // a value was sent since the last Changed
    Closed,     // the sender is gone and every change has been seen
    Cancelled,  // the wait was cancelled (e.g. it lost a race of awaitable operators)
};

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<watch_detail::Shared<T>> s) : s_(std::move(s)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    // Stores the value and wakes the receiver; false (and nothing stored) when
    // the receiver has been released.
    bool send(T v) {
        if (!s_) return false;
        std::vector<WakeList::Wake> woken;
        {
            std::lock_guard lock(s_->mu);
            if (!s_->receiver_alive) return false;
            s_->value = std::move(v);
            ++s_->version;
            woken = s_->wake_locked();
        }
        WakeList::fire(woken);
        return true;
    }

    bool receiver_alive() const {
        if (!s_) return false;
        std::lock_guard lock(s_->mu);
        return s_->receiver_alive;
    }

    explicit operator bool() const { return s_ != nullptr; }

private:
    void close() {
        if (!s_) return;
        std::vector<WakeList::Wake> woken;
        {
            std::lock_guard lock(s_->mu);
            s_->sender_alive = false;
            woken = s_->wake_locked();
        }
        WakeList::fire(woken);
        s_.reset();
    }

    std::shared_ptr<watch_detail::Shared<T>> s_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<watch_detail::Shared<T>> s) : s_(std::move(s)) {}
    WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
    WatchReceiver& operator=(WatchReceiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
            seen_ = o.seen_;
        }
        return *this;
    }
    WatchReceiver(const WatchReceiver&) = delete;
    WatchReceiver& operator=(const WatchReceiver&) = delete;
    ~WatchReceiver() { release(); }

    // Changed (and marks it seen) when a value came that this receiver has not
    // seen; Closed when the sender is gone and nothing is left unseen; else none.
    std::optional<WatchEvent> take_event() {
        if (!s_) return WatchEvent::Closed;
        std::lock_guard lock(s_->mu);
        if (s_->version != seen_) {
            seen_ = s_->version;
            return WatchEvent::Changed;
        }
        if (!s_->sender_alive) return WatchEvent::Closed;
        return std::nullopt;
    }

    // Waits for take_event to give something and gives it; Cancelled when the
    // wait was cancelled (nothing is taken then).
    boost::asio::awaitable<WatchEvent> changed() {
        for (;;) {
            if (auto e = take_event()) co_return *e;
            if (!co_await wait_ready(*this)) co_return WatchEvent::Cancelled;
        }
    }

    // The current value (the initial one until something is sent).
    T current() const {
        std::lock_guard lock(s_->mu);
        return s_->value;
    }

    bool sender_alive() const {
        if (!s_) return false;
        std::lock_guard lock(s_->mu);
        return s_->sender_alive;
    }

    explicit operator bool() const { return s_ != nullptr; }

    // The waitable face (util/async_wait.hpp): ready when take_event has something.
    std::uint64_t add_waiter(WakeList::Wake wake) {
        if (!s_) return 0;
        std::lock_guard lock(s_->mu);
        if (s_->version != seen_ || !s_->sender_alive) return 0;
        return s_->waiters.add(std::move(wake));
    }
    bool remove_waiter(std::uint64_t id) {
        if (!s_) return false;
        std::lock_guard lock(s_->mu);
        return s_->waiters.remove(id);
    }

private:
    void release() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        s_->receiver_alive = false;
    }

    std::shared_ptr<watch_detail::Shared<T>> s_;
    std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto s = std::make_shared<watch_detail::Shared<T>>(std::move(initial));
    return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace cvsb::util
