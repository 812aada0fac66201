// SampleRing: a lock-free single-producer single-consumer ring of float samples
// with an exact capacity (any size, not rounded to a power of two). The two ends
// share the storage, so either may outlive the other: the capture callback keeps
// the producer, the pipeline thread the consumer. A push stores what fits from the
// front of the offered samples and never overwrites unread samples; nothing waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace cvsb::capture {

namespace detail {
struct RingStorage {
    explicit RingStorage(std::size_t cap) : capacity(cap), data(new float[cap]()) {}
    const std::size_t capacity;
    const std::unique_ptr<float[]> data;
    alignas(64) std::atomic<std::uint64_t> write{0};  // samples ever pushed
    alignas(64) std::atomic<std::uint64_t> read{0};   // samples ever popped
    std::atomic<bool> producer_closed{false};
};
}  // namespace detail

class RingProducer {
public:
    RingProducer() = default;
    explicit RingProducer(std::shared_ptr<detail::RingStorage> s) : s_(std::move(s)) {}
    RingProducer(RingProducer&&) noexcept = default;
    RingProducer& operator=(RingProducer&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    RingProducer(const RingProducer&) = delete;
    RingProducer& operator=(const RingProducer&) = delete;
    ~RingProducer() { close(); }

    bool valid() const { return s_ != nullptr; }
    std::size_t capacity() const { return s_->capacity; }

    // Stores as many of `n` samples as fit, from the front; returns how many.
    std::size_t push(const float* src, std::size_t n) {
        const std::size_t cap = s_->capacity;
        const auto w = s_->write.load(std::memory_order_relaxed);
        const auto r = s_->read.load(std::memory_order_acquire);
        const std::size_t count = std::min(n, cap - static_cast<std::size_t>(w - r));
        if (count == 0) return 0;
        const std::size_t pos = static_cast<std::size_t>(w % cap);
        const std::size_t first = std::min(count, cap - pos);
        std::memcpy(s_->data.get() + pos, src, first * sizeof(float));
        if (count > first) std::memcpy(s_->data.get(), src + first, (count - first) * sizeof(float));
        s_->write.store(w + count, std::memory_order_release);
        return count;
    }

    // Stores src[start], src[start + stride], ... (below `len`) while they fit;
    // returns how many were stored.
    std::size_t push_strided(const float* src, std::size_t len, std::size_t start, std::size_t stride) {
        if (start >= len) return 0;
        const std::size_t offered = (len - start + stride - 1) / stride;
        const std::size_t cap = s_->capacity;
        const auto w = s_->write.load(std::memory_order_relaxed);
        const auto r = s_->read.load(std::memory_order_acquire);
        const std::size_t count = std::min(offered, cap - static_cast<std::size_t>(w - r));
        std::size_t pos = static_cast<std::size_t>(w % cap);
        float* data = s_->data.get();
        const float* p = src + start;
        for (std::size_t i = 0; i < count; ++i, p += stride) {
            data[pos] = *p;
            if (++pos == cap) pos = 0;
        }
        s_->write.store(w + count, std::memory_order_release);
        return count;
    }

    // Marks the ring as having no writer any more (also done on destruction).
    void close() {
        if (s_) s_->producer_closed.store(true, std::memory_order_release);
        s_.reset();
    }

private:
    std::shared_ptr<detail::RingStorage> s_;
};

class RingConsumer {
public:
    RingConsumer() = default;
    explicit RingConsumer(std::shared_ptr<detail::RingStorage> s) : s_(std::move(s)) {}
    RingConsumer(RingConsumer&&) noexcept = default;
    RingConsumer& operator=(RingConsumer&&) noexcept = default;
    RingConsumer(const RingConsumer&) = delete;
    RingConsumer& operator=(const RingConsumer&) = delete;

    bool valid() const { return s_ != nullptr; }
    std::size_t capacity() const { return s_->capacity; }
    // Samples ready to read.
    std::size_t available() const {
        auto w = s_->write.load(std::memory_order_acquire);
        auto r = s_->read.load(std::memory_order_relaxed);
        return static_cast<std::size_t>(w - r);
    }
    // True once the producer end is gone: no more samples will arrive after
    // what is available now.
    bool producer_closed() const { return s_->producer_closed.load(std::memory_order_acquire); }

    // Moves up to `n` samples out, oldest first; returns how many.
    std::size_t pop(float* dst, std::size_t n) {
        const std::size_t cap = s_->capacity;
        const auto r = s_->read.load(std::memory_order_relaxed);
        const auto w = s_->write.load(std::memory_order_acquire);
        const std::size_t count = std::min(n, static_cast<std::size_t>(w - r));
        if (count == 0) return 0;
        const std::size_t pos = static_cast<std::size_t>(r % cap);
        const std::size_t first = std::min(count, cap - pos);
        std::memcpy(dst, s_->data.get() + pos, first * sizeof(float));
        if (count > first) std::memcpy(dst + first, s_->data.get(), (count - first) * sizeof(float));
        s_->read.store(r + count, std::memory_order_release);
        return count;
    }

    // Drops up to `n` of the oldest samples; returns how many.
    std::size_t skip(std::size_t n) {
        const auto r = s_->read.load(std::memory_order_relaxed);
        const auto w = s_->write.load(std::memory_order_acquire);
        const std::size_t count = std::min(n, static_cast<std::size_t>(w - r));
        s_->read.store(r + count, std::memory_order_release);
        return count;
    }

private:
    std::shared_ptr<detail::RingStorage> s_;
};

struct SampleRingEnds {
    RingProducer producer;
    RingConsumer consumer;
};

// A ring holding exactly `capacity` samples (at least 1).
inline SampleRingEnds make_sample_ring(std::size_t capacity) {
    auto storage = std::make_shared<detail::RingStorage>(std::max<std::size_t>(capacity, 1));
    return SampleRingEnds{RingProducer(storage), RingConsumer(storage)};
}

}  // namespace cvsb::capture
