// Keeping what a network peer can make the program log within bounds: records
// a peer can provoke at will are admitted a few per window, and what was held
// back is reported as one count (its texts go through util::peer_text).
//
//   RecordBudget budget(5, std::chrono::seconds(60));
//   write_limited(budget, kServerTarget, "accept failures not logged (60s aggregate)",
//                 [&] { logging::warn(kServerTarget, "accept failed", ...); });
//   ...
//   report_held_back(budget, kServerTarget, "accept failures not logged (60s aggregate)");  // at the end
//
// PeerLog holds one such budget per kind of peer record for a whole server,
// shared by every socket's task, so that no number of connections raises the
// rate; each kind reports what it held back in one line per minute
// ("discovery requests not logged (60s aggregate) suppressed=N").
//
//   if (peer_log.admit(PeerRecord::Discovery)) logging::debug(kServerTarget, "served /version discovery request", ...);
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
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
    // When the window has ended by `now`: starts the next one and returns the
    // records the ended one held back (0 otherwise).
    std::uint64_t roll(Clock::time_point now);
    // Records held back in the running window; resets the count.
    std::uint64_t take_held_back();
    Clock::time_point window_end() const { return window_start_ + window_; }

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

// The kinds of record a peer causes by connecting or sending; each has a budget
// of its own. The records of an authenticated owner's state changes are not
// peer records: they are always written, but for the takeovers of one tab by
// another (its start, the eviction, the evicted one's end), which two tabs can
// repeat at will.
enum class PeerRecord : std::uint8_t {
    Accepted,       // "tcp accepted"
    ClosedEarly,    // "peer closed before sending a request"
    Discovery,      // "served /version discovery request"
    Refused,        // a foreign Host, a refused Origin
    UpgradeFailed,  // "ws upgrade failed"
    Busy,           // "ws upgrade refused: too many connections awaiting hello" (one a minute)
    Connection,     // one upgraded connection's opening and end, until it authenticates
    HelloFailed,    // a refused token, no Hello in time
    Message,        // a message the connection ignores
    Request,        // an owner's request past its first ones
    Takeover,       // an authenticated tab taking the stream from another (two tabs that fight)
};
inline constexpr std::size_t kPeerRecordKinds = 11;

// The WARN line that counts what a kind held back, e.g. "peer messages not
// logged (60s aggregate)".
std::string_view peer_record_aggregate(PeerRecord kind);

class PeerLog {
public:
    using Clock = RecordBudget::Clock;
    static constexpr std::size_t kDefaultPerMinute = 5;

    // `per_window` records of each kind (the Busy kind: one) per `window`.
    explicit PeerLog(std::size_t per_window = kDefaultPerMinute, Clock::duration window = std::chrono::seconds(60),
                     Clock::time_point start = Clock::now());

    // Whether a record of `kind` may be written now; first reports what the
    // kind held back when its window has just ended. Safe from any thread.
    bool admit(PeerRecord kind, Clock::time_point now = Clock::now());
    // admit's count without its report, for a caller that holds a lock of its
    // own: it reports the verdict's held-back records once it has let go.
    RecordBudget::Verdict count(PeerRecord kind, Clock::time_point now = Clock::now());
    static void report_held_back(PeerRecord kind, std::uint64_t n);
    template <class Record>
    void write(PeerRecord kind, Record record) {
        if (admit(kind)) record();
    }
    // Reports every kind whose window has ended by `now`.
    void report_due(Clock::time_point now = Clock::now());
    // Reports everything held back so far (when the server stops).
    void report_all();
    // The earliest end of a running window: when report_due has work next.
    Clock::time_point next_window_end() const;

private:
    void report(bool ended_only, Clock::time_point now);

    mutable std::mutex mutex_;
    std::array<RecordBudget, kPeerRecordKinds> budgets_;
};

}  // namespace cvsb::transport
