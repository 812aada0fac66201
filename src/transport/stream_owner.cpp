#include "transport/stream_owner.hpp"

#include <utility>

#include "log/logging.hpp"

namespace cvsb::transport {

namespace {
constexpr const char* kTarget = "corvella_sonobridge::transport::ws_server";
}

bool claim_stream(StreamClaim& claim) {
    if (!claim.slot || !claim.own_sender) return false;
    std::lock_guard lock(claim.slot->mutex);
    if (claim.slot->closed) {
        claim.own_sender.reset();
        return false;
    }
    std::optional<util::WatchSender<bool>> previous = std::exchange(claim.slot->sender, std::move(claim.own_sender));
    claim.own_sender.reset();
    bool evicted = false;
    if (previous && previous->send(true)) {
        logging::info(kTarget, "evicting previous streaming connection — newest tab wins");
        evicted = true;
    }
    previous.reset();
    return evicted;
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
