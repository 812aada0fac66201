/*
 * Counts connections awaiting Hello in a shared atomic: take increments it only below the limit
 * through a compare-exchange retry loop, and release decrements once.
 */
#include "transport/connection_context.hpp"

namespace cvsb::transport {

std::optional<AwaitingHelloPlace> AwaitingHelloPlace::take(const std::shared_ptr<std::atomic<int>>& count, int limit) {
    int now = count->load();
    do {
        if (now >= limit) return std::nullopt;
    } while (!count->compare_exchange_weak(now, now + 1));
    return AwaitingHelloPlace(count);
}

void AwaitingHelloPlace::release() {
    if (count_) count_->fetch_sub(1);
    count_.reset();
}

}  // namespace cvsb::transport
