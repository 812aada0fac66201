// A single-value change notification between one sender and one receiver that
// waits on the async runtime: the sender stores a new value, the receiver wakes
// once per change (several changes before it wakes count as one) and reads the
// current value. Releasing the sender closes the channel; releasing the receiver
// makes later sends fail, so the sender learns that nobody listens any more.
//
// The shared state holds an Asio channel, so every sender and receiver must be
// released before the io_context whose executor made them is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cvsb::util {

namespace watch_detail {

template <class T>
struct Shared {
    Shared(const boost::asio::any_io_executor& ex, T initial) : value(std::move(initial)), bell(ex, 1) {}

    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    bool receiver_alive = true;
    // Only a doorbell: the truth is in the fields above.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;

    void ring() { bell.try_send(boost::system::error_code{}); }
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
        {
            std::lock_guard lock(s_->mu);
            if (!s_->receiver_alive) return false;
            s_->value = std::move(v);
            ++s_->version;
        }
        s_->ring();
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
        {
            std::lock_guard lock(s_->mu);
            s_->sender_alive = false;
        }
        s_->ring();
        s_.reset();
    }

    std::shared_ptr<watch_detail::Shared<T>> s_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<watch_detail::Shared<T>> s) : s_(std::move(s)) {}
    WatchReceiver(WatchReceiver&&) noexcept = default;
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

    // Waits until a value is sent that this receiver has not seen yet, or the
    // sender is gone. Supports per-operation cancellation.
    boost::asio::awaitable<WatchEvent> changed() {
        for (;;) {
            if (!s_) co_return WatchEvent::Closed;
            // Boost 1.81 leaves a channel whose last waiter was cancelled in a state
            // that drops the next try_send instead of buffering it, which would lose
            // a ring after a lost race of awaitable operators. Resetting the bell
            // before the check restores buffering; a ring it discards is covered by
            // the version check below.
            s_->bell.reset();
            {
                std::lock_guard lock(s_->mu);
                if (s_->version != seen_) {
                    seen_ = s_->version;
                    co_return WatchEvent::Changed;
                }
                if (!s_->sender_alive) co_return WatchEvent::Closed;
            }
            auto [ec] = co_await s_->bell.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return WatchEvent::Cancelled;
        }
    }

    // The current value (the initial one until something is sent).
    T current() const {
        std::lock_guard lock(s_->mu);
        return s_->value;
    }

    bool has_changed() const {
        if (!s_) return false;
        std::lock_guard lock(s_->mu);
        return s_->version != seen_;
    }

    bool sender_alive() const {
        if (!s_) return false;
        std::lock_guard lock(s_->mu);
        return s_->sender_alive;
    }

    explicit operator bool() const { return s_ != nullptr; }

private:
    void release() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        s_->receiver_alive = false;
        // The shared state may be destroyed right after this, with its bell.
    }

    std::shared_ptr<watch_detail::Shared<T>> s_;
    std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(const boost::asio::any_io_executor& ex, T initial) {
    auto s = std::make_shared<watch_detail::Shared<T>>(ex, std::move(initial));
    return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace cvsb::util
