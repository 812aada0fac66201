#include "transport/peer_log.hpp"

#include "log/logging.hpp"

namespace cvsb::transport {

RecordBudget::Verdict RecordBudget::admit(Clock::time_point now) {
    Verdict v;
    if (now - window_start_ >= window_) {
        window_start_ = now;
        written_ = 0;
        v.held_back = take_held_back();
    }
    if (written_ < per_window_) {
        ++written_;
        v.write = true;
    } else {
        ++held_back_;
    }
    return v;
}

std::uint64_t RecordBudget::take_held_back() {
    auto n = held_back_;
    held_back_ = 0;
    return n;
}

void log_held_back(std::string_view target, std::string_view aggregate_message, std::uint64_t n) {
    if (n > 0) logging::warn(target, aggregate_message, {logging::num("suppressed", n)});
}

}  // namespace cvsb::transport
