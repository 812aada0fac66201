// What the portal server hands each upgraded WebSocket connection: the stream,
// copies of the key and install token, the accepted origin, the shared capture
// and selection state, its own broadcast receiver and eviction signal, and its
// claim on the stream ("the newest authenticated tab streams").
//
// The server spawns `run_connection_task` once per upgraded connection on the
// async runtime, on the stream's own strand, and never waits for it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "capture/capture.hpp"
#include "analysis/mic_map.hpp"
#include "analysis/pipeline.hpp"
#include "protocol/values.hpp"
#include "util/watch.hpp"

namespace cvsb {
struct ChannelLabelTable;  // mic_labels.hpp: one ChannelLabel per channel behind a mutex
}

namespace cvsb::transport {

// The server side of an upgraded connection. Its limits (256 KiB messages and
// frames, 128 KiB write buffer, no extensions) are set before the hand-off.
using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Holds the eviction sender of the connection that streams now. Shared by the
// server and every connection; the server empties it when it stops.
struct StreamOwnerSlot {
    std::mutex mutex;
    std::optional<util::WatchSender<bool>> sender;
    bool closed = false;  // the server has stopped: claims evict nobody any more
};

// The settings every upgraded connection keeps: messages and frames up to 262144
// bytes (a longer one fails the read), a 131072-byte write buffer, no extensions,
// unmasked client frames refused, and `handshake_limit` for the opening and
// closing handshakes (no idle limit). Applied before the opening handshake.
void apply_connection_settings(WsStream& ws, std::chrono::milliseconds handshake_limit);

// A connection's right to take the stream: its own eviction sender, waiting to
// be put into the shared slot once the connection has proved its token.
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

struct ConnectionContext {
    WsStream ws_stream;
    std::string jwt_public_key_pem;
    std::string install_token;
    std::string origin;  // the accepted Origin, or "unknown"
    audio::SharedDescriptors channel_identities;
    audio::PipelineReceiver pipeline_rx;    // subscribed right before the spawn
    util::WatchReceiver<bool> eviction_rx;  // true: a newer tab took the stream
    audio::MicSelectionHandle mic_selection;
    std::shared_ptr<ChannelLabelTable> mic_labels;
    audio::SharedSlotStatuses slot_statuses;
    std::shared_ptr<const std::vector<protocol::OpenFailureFrame>> open_failures;
    std::string portal_issuer;  // the expected `iss` of portal tokens
    StreamClaim stream_claim;   // claim once the Hello's token is verified
};

// The body of one connection's task: runs the connection to its end, logs WARN
// "connection error" when it ends in an error and always DEBUG "connection task
// ended" (target corvella_sonobridge::transport::ws_server).
boost::asio::awaitable<void> run_connection_task(ConnectionContext ctx);

}  // namespace cvsb::transport
