#include "transport/stream_owner.hpp"

#include <utility>

#include "log/logging.hpp"
#include "transport/log_targets.hpp"

namespace cvsb::transport {

Takeover claim_stream(StreamClaim& claim, PeerLog* budget) {
    if (!claim.slot || !claim.own_sender) return Takeover::None;
    return claim.slot->hand_over(claim, budget);
}

Takeover StreamOwnerSlot::hand_over(StreamClaim& claim, PeerLog* budget) {
    // The eviction is signalled, and the budget asked, under the slot's lock;
    // their records are written once it is let go.
    std::uint64_t held_back = 0;
    const Takeover outcome = state_.update([&](State& s) {
        if (s.closed) {
            claim.own_sender.reset();
            return Takeover::None;
        }
        std::optional<util::WatchSender<bool>> previous = std::exchange(s.sender, std::move(claim.own_sender));
        std::shared_ptr<std::atomic<bool>> previous_quiet = std::exchange(s.sender_quiet, claim.quiet);
        claim.own_sender.reset();
        Takeover taken = Takeover::None;
        if (previous && previous->receiver_alive()) {
            // Two tabs can take the stream from each other without end: past a few
            // a minute their takeovers are only counted.
            bool logged = true;
            if (budget != nullptr) {
                const RecordBudget::Verdict v = budget->count(PeerRecord::Takeover);
                logged = v.write;
                held_back = v.held_back;
            }
            if (previous_quiet) previous_quiet->store(!logged);
            if (previous->send(true)) taken = logged ? Takeover::Logged : Takeover::Quiet;
        }
        previous.reset();
        return taken;
    });
    PeerLog::report_held_back(PeerRecord::Takeover, held_back);
    if (outcome == Takeover::Logged) logging::info(kServerTarget, "evicting previous streaming connection — newest tab wins");
    return outcome;
}

void StreamOwnerSlot::close() {
    std::optional<util::WatchSender<bool>> last = state_.update([](State& s) {
        s.closed = true;
        return std::exchange(s.sender, std::nullopt);
    });
    // Released outside the lock: it wakes that connection's wait.
}

}  // namespace cvsb::transport
