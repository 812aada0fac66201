// "The newest authenticated tab streams": the server's slot holding the eviction
// sender of the connection that streams now, and each connection's claim on it,
// made once its Hello's token is verified.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "transport/peer_log.hpp"
#include "util/guarded.hpp"
#include "util/watch.hpp"

namespace cvsb::transport {

class StreamOwnerSlot;

// A connection's right to take the stream: its own eviction sender, waiting to
// be put into the shared slot.
struct StreamClaim {
    std::shared_ptr<StreamOwnerSlot> slot;
    std::optional<util::WatchSender<bool>> own_sender;
    // Set before this connection's eviction fires when the takeover that evicts
    // it is not logged: it then ends without a record of its own either.
    std::shared_ptr<std::atomic<bool>> quiet = std::make_shared<std::atomic<bool>>(false);
};

enum class Takeover : std::uint8_t {
    None,    // nobody streamed (or the one who did has gone)
    Logged,  // a connection was evicted, and the takeover is logged
    Quiet,   // a connection was evicted; the budget held the takeover's records back
};

// Shared by the server and every connection: the streaming connection's
// eviction sender. Connections claim it on their own strands; the server empties
// and closes it when it stops, so the last streaming connection's signal closes
// unfired.
class StreamOwnerSlot {
public:
    // claim_stream's work: the slot changes under its lock, its records are
    // written once the lock is let go.
    Takeover hand_over(StreamClaim& claim, PeerLog* budget);
    // The server's side at its stop: empties and closes the slot.
    void close();

private:
    struct State {
        std::optional<util::WatchSender<bool>> sender;
        std::shared_ptr<std::atomic<bool>> sender_quiet;  // the streaming connection's StreamClaim::quiet
        bool closed = false;  // the server has stopped: claims evict nobody any more
    };
    util::Guarded<State> state_;
};

// Makes the claiming connection the streaming one: puts its sender into the slot
// and sends true to the previous connection's signal, logging the eviction (INFO
// "evicting previous streaming connection — newest tab wins") when that connection
// still listens and `budget` (when given) admits the takeover. A second call, or
// a call after the server has stopped, does nothing.
Takeover claim_stream(StreamClaim& claim, PeerLog* budget = nullptr);

}  // namespace cvsb::transport
