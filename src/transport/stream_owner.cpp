#include "transport/stream_owner.hpp"

#include <utility>

#include "log/logging.hpp"
#include "transport/log_targets.hpp"

namespace cvsb::transport {

Takeover claim_stream(StreamClaim& claim, PeerLog* budget) {
    if (!claim.slot || !claim.own_sender) return Takeover::None;
    std::lock_guard lock(claim.slot->mutex);
    if (claim.slot->closed) {
        claim.own_sender.reset();
        return Takeover::None;
    }
    std::optional<util::WatchSender<bool>> previous = std::exchange(claim.slot->sender, std::move(claim.own_sender));
    std::shared_ptr<std::atomic<bool>> previous_quiet = std::exchange(claim.slot->sender_quiet, claim.quiet);
    claim.own_sender.reset();
    Takeover outcome = Takeover::None;
    if (previous && previous->receiver_alive()) {
        // Two tabs can take the stream from each other without end: past a few
        // a minute their takeovers are only counted.
        const bool logged = budget == nullptr || budget->admit(PeerRecord::Takeover);
        if (previous_quiet) previous_quiet->store(!logged);
        if (previous->send(true)) {
            if (logged) logging::info(kServerTarget, "evicting previous streaming connection — newest tab wins");
            outcome = logged ? Takeover::Logged : Takeover::Quiet;
        }
    }
    previous.reset();
    return outcome;
}

void close_stream_owner_slot(StreamOwnerSlot& slot) {
    std::optional<util::WatchSender<bool>> last;
    {
        std::lock_guard lock(slot.mutex);
        last = std::move(slot.sender);
        slot.sender.reset();
        slot.closed = true;
    }
    // Released outside the lock: it wakes that connection's wait.
}

}  // namespace cvsb::transport
