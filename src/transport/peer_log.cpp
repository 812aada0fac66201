#include "transport/peer_log.hpp"

#include <utility>

#include "log/logging.hpp"
#include "transport/log_targets.hpp"

namespace cvsb::transport {

namespace {

std::string_view target_of(PeerRecord kind) {
    switch (kind) {
        case PeerRecord::Connection:
        case PeerRecord::HelloFailed:
        case PeerRecord::Message:
        case PeerRecord::Request: return kConnectionTarget;
        default: return kServerTarget;
    }
}

template <std::size_t... I>
std::array<RecordBudget, kPeerRecordKinds> make_budgets(std::size_t per_window, RecordBudget::Clock::duration window,
                                                        RecordBudget::Clock::time_point start,
                                                        std::index_sequence<I...>) {
    // A refused upgrade while full comes in bursts of hundreds: one line a minute says it.
    return {RecordBudget(static_cast<PeerRecord>(I) == PeerRecord::Busy ? 1 : per_window, window, start)...};
}

}  // namespace

RecordBudget::Verdict RecordBudget::admit(Clock::time_point now) {
    Verdict v;
    v.held_back = roll(now);
    if (written_ < per_window_) {
        ++written_;
        v.write = true;
    } else {
        ++held_back_;
    }
    return v;
}

std::uint64_t RecordBudget::roll(Clock::time_point now) {
    if (now - window_start_ < window_) return 0;
    window_start_ = now;
    written_ = 0;
    return take_held_back();
}

std::uint64_t RecordBudget::take_held_back() {
    auto n = held_back_;
    held_back_ = 0;
    return n;
}

void log_held_back(std::string_view target, std::string_view aggregate_message, std::uint64_t n) {
    if (n > 0) logging::warn(target, aggregate_message, {logging::num("suppressed", n)});
}

std::string_view peer_record_aggregate(PeerRecord kind) {
    switch (kind) {
        case PeerRecord::Accepted: return "accepted connections not logged (60s aggregate)";
        case PeerRecord::ClosedEarly: return "early closes not logged (60s aggregate)";
        case PeerRecord::Discovery: return "discovery requests not logged (60s aggregate)";
        case PeerRecord::Refused: return "refused requests not logged (60s aggregate)";
        case PeerRecord::UpgradeFailed: return "failed upgrades not logged (60s aggregate)";
        case PeerRecord::Busy: return "refused upgrades not logged (60s aggregate)";
        case PeerRecord::Connection: return "unauthenticated connections not logged (60s aggregate)";
        case PeerRecord::HelloFailed: return "failed hellos not logged (60s aggregate)";
        case PeerRecord::Message: return "peer messages not logged (60s aggregate)";
        case PeerRecord::Request: return "portal requests not logged (60s aggregate)";
        case PeerRecord::Takeover: return "stream takeovers not logged (60s aggregate)";
    }
    return "peer records not logged (60s aggregate)";
}

PeerLog::PeerLog(std::size_t per_window, Clock::duration window, Clock::time_point start)
    : budgets_(make_budgets(per_window, window, start, std::make_index_sequence<kPeerRecordKinds>{})) {}

bool PeerLog::admit(PeerRecord kind, Clock::time_point now) {
    const RecordBudget::Verdict v = count(kind, now);
    // Logged outside the lock: the log file has a lock of its own.
    report_held_back(kind, v.held_back);
    return v.write;
}

RecordBudget::Verdict PeerLog::count(PeerRecord kind, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return budgets_[static_cast<std::size_t>(kind)].admit(now);
}

void PeerLog::report_held_back(PeerRecord kind, std::uint64_t n) {
    log_held_back(target_of(kind), peer_record_aggregate(kind), n);
}

void PeerLog::report_due(Clock::time_point now) { report(true, now); }

void PeerLog::report_all() { report(false, Clock::now()); }

void PeerLog::report(bool ended_only, Clock::time_point now) {
    std::array<std::uint64_t, kPeerRecordKinds> held{};
    {
        std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < kPeerRecordKinds; ++k)
            held[k] = ended_only ? budgets_[k].roll(now) : budgets_[k].take_held_back();
    }
    for (std::size_t k = 0; k < kPeerRecordKinds; ++k) {
        const auto kind = static_cast<PeerRecord>(k);
        log_held_back(target_of(kind), peer_record_aggregate(kind), held[k]);
    }
}

PeerLog::Clock::time_point PeerLog::next_window_end() const {
    std::lock_guard lock(mutex_);
    auto end = budgets_[0].window_end();
    for (const auto& b : budgets_) end = std::min(end, b.window_end());
    return end;
}

}  // namespace cvsb::transport
