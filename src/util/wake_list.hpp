// The one-shot wake-ups that a waitable source keeps for the coroutines waiting on
// it (util/async_wait.hpp): added and removed under the source's own lock, taken
// all at once when the source becomes ready and fired after the lock is released.
// Asio-free, so sources used by plain threads can keep one.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace cvsb::util {

// The wake-ups a source keeps, guarded by the source's own lock.
class WakeList {
public:
    using Wake = std::function<void()>;

    // Never returns 0.
    std::uint64_t add(Wake wake) {
        const std::uint64_t id = next_id_++;
        waiters_.emplace_back(id, std::move(wake));
        return id;
    }
    bool remove(std::uint64_t id) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->first == id) {
                waiters_.erase(it);
                return true;
            }
        }
        return false;
    }
    bool empty() const { return waiters_.empty(); }
    // Takes every wake-up; call fire() on the result after releasing the lock.
    std::vector<Wake> take_all() {
        std::vector<Wake> out;
        out.reserve(waiters_.size());
        for (auto& w : waiters_) out.push_back(std::move(w.second));
        waiters_.clear();
        return out;
    }
    static void fire(std::vector<Wake>& woken) {
        for (auto& w : woken) w();
    }

private:
    std::uint64_t next_id_ = 1;
    std::vector<std::pair<std::uint64_t, Wake>> waiters_;
};

}  // namespace cvsb::util
