// Keeping what a network peer can make the program log within bounds: records
// a peer can provoke at will are admitted a few per window, and what was held
// back is reported as one count (its texts go through util::peer_text).
//
//   RecordBudget budget(5, std::chrono::seconds(60));
//   write_limited(budget, kTarget, "peer messages not logged (60s aggregate)",
//                 [&] { logging::warn(kTarget, "failed to parse handshake message", ...); });
//   ...
//   report_held_back(budget, kTarget, "peer messages not logged (60s aggregate)");  // at the end
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cvsb::transport {

class RecordBudget {
public:
    using Clock = std::chrono::steady_clock;
    RecordBudget(std::size_t per_window, Clock::duration window, Clock::time_point start = Clock::now())
        : per_window_(per_window), window_(window), window_start_(start) {}

    struct Verdict {
        bool write = false;          // this record may be written
        std::uint64_t held_back = 0;  // records of the window that just ended that were not written
    };
    // Counts one record at `now`.
    Verdict admit(Clock::time_point now);
    // Records held back in the running window; resets the count.
    std::uint64_t take_held_back();

private:
    std::size_t per_window_;
    Clock::duration window_;
    Clock::time_point window_start_;
    std::size_t written_ = 0;
    std::uint64_t held_back_ = 0;
};

// Logs a WARN `aggregate_message` with `suppressed` = n when n > 0.
void log_held_back(std::string_view target, std::string_view aggregate_message, std::uint64_t n);

template <class Record>
void write_limited(RecordBudget& budget, std::string_view target, std::string_view aggregate_message,
                   Record record) {
    auto v = budget.admit(RecordBudget::Clock::now());
    log_held_back(target, aggregate_message, v.held_back);
    if (v.write) record();
}

inline void report_held_back(RecordBudget& budget, std::string_view target, std::string_view aggregate_message) {
    log_held_back(target, aggregate_message, budget.take_held_back());
}

}  // namespace cvsb::transport
