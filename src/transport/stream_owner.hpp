// "The newest authenticated tab streams": the server's slot holding the eviction
// sender of the connection that streams now, and each connection's claim on it,
// made once its Hello's token is verified.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "util/watch.hpp"

namespace cvsb::transport {

// Shared by the server and every connection; the server empties and closes it
// when it stops, so the last streaming connection's signal closes unfired.
struct StreamOwnerSlot {
    std::mutex mutex;
    std::optional<util::WatchSender<bool>> sender;
    bool closed = false;  // the server has stopped: claims evict nobody any more
};

// A connection's right to take the stream: its own eviction sender, waiting to
// be put into the shared slot.
struct StreamClaim {
    std::shared_ptr<StreamOwnerSlot> slot;
    std::optional<util::WatchSender<bool>> own_sender;
};

// Makes the claiming connection the streaming one: puts its sender into the slot
// and sends true to the previous connection's signal, logging the eviction (INFO
// "evicting previous streaming connection — newest tab wins") when that connection
// still listens. Returns true when a connection was evicted. A second call, or a
// call after the server has stopped, does nothing.
bool claim_stream(StreamClaim& claim);

// The server's side at its stop: empties and closes the slot.
void close_stream_owner_slot(StreamOwnerSlot& slot);

}  // namespace cvsb::transport
