// A thread-safe queue between threads that never wait on each other: senders
// (copyable, any number) push, one receiver takes without blocking. Each end
// learns when the other is gone: a send fails once the receiver is released, and
// an empty queue reads as Disconnected once every sender is released. A capacity
// (0 = unbounded) makes try_send refuse when the queue is full.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace cvsb::util {

namespace queue_detail {

template <class T>
struct Shared {
    std::mutex mu;
    std::deque<T> items;
    std::size_t capacity = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace queue_detail

enum class QueueSend : unsigned char { Sent, Full, Disconnected };
enum class QueueStatus : unsigned char { Item, Empty, Disconnected };

template <class T>
struct QueueItem {
    QueueStatus status = QueueStatus::Empty;
    std::optional<T> item;
};

template <class T>
class QueueSender {
public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<queue_detail::Shared<T>> s) : s_(std::move(s)) { attach(); }
    QueueSender(const QueueSender& o) : s_(o.s_) { attach(); }
    QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
    QueueSender& operator=(QueueSender o) noexcept {
        release();
        s_ = std::move(o.s_);
        return *this;
    }
    ~QueueSender() { release(); }

    QueueSend try_send(T item) const {
        if (!s_) return QueueSend::Disconnected;
        std::lock_guard lock(s_->mu);
        if (!s_->receiver_alive) return QueueSend::Disconnected;
        if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return QueueSend::Full;
        s_->items.push_back(std::move(item));
        return QueueSend::Sent;
    }
    void release() {
        if (!s_) return;
        // The last handle frees the state: it must outlive the lock taken on it.
        auto s = std::move(s_);
        std::lock_guard lock(s->mu);
        --s->senders;
    }
    explicit operator bool() const { return s_ != nullptr; }

private:
    void attach() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        ++s_->senders;
    }
    std::shared_ptr<queue_detail::Shared<T>> s_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<queue_detail::Shared<T>> s) : s_(std::move(s)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { release(); }

    // Never waits. An empty queue is Empty while a sender remains, else Disconnected.
    QueueItem<T> try_recv() {
        if (!s_) return {QueueStatus::Disconnected, std::nullopt};
        std::lock_guard lock(s_->mu);
        if (!s_->items.empty()) {
            QueueItem<T> r{QueueStatus::Item, std::move(s_->items.front())};
            s_->items.pop_front();
            return r;
        }
        return {s_->senders == 0 ? QueueStatus::Disconnected : QueueStatus::Empty, std::nullopt};
    }
    void release() {
        if (!s_) return;
        auto s = std::move(s_);  // outlives the lock, as in QueueSender::release
        std::lock_guard lock(s->mu);
        s->receiver_alive = false;
        s->items.clear();
    }

private:
    std::shared_ptr<queue_detail::Shared<T>> s_;
};

// A connected pair; capacity 0 = unbounded.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity = 0) {
    auto s = std::make_shared<queue_detail::Shared<T>>();
    s->capacity = capacity;
    return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace cvsb::util
