// A value behind a lock of its own, for the classes that own shared state: a
// copy of it, a whole replacement, or a short read or change run under the lock.
// The owner keeps its Guarded private, so its users never hold the lock.
//
//   util::Guarded<std::vector<bool>> flags_;
//   flags_.replace(std::move(fresh));                        // the old value goes after the lock
//   flags_.update([&](std::vector<bool>& f) { f[i] = true; });
//   auto n = flags_.read([](const std::vector<bool>& f) { return f.size(); });
#pragma once

#include <mutex>
#include <utility>

namespace cvsb::util {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T snapshot() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void replace(T value) {
        {
            std::lock_guard lock(mutex_);
            std::swap(value_, value);
        }
        // `value`, now the old one, is released here, outside the lock.
    }

    // Runs `f` on the value under the lock and gives what it returns (a copy,
    // never a reference into the value).
    template <class F>
    auto read(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }
    template <class F>
    auto update(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_;
};

}  // namespace cvsb::util
