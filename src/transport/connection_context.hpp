// What the portal server hands each upgraded WebSocket connection: the stream,
// copies of the key and install token, the accepted origin, the shared capture
// and selection state, the means to subscribe to the pipeline once the peer has
// authenticated, its eviction signal and its claim on the stream ("the newest
// authenticated tab streams"), and its place among the connections awaiting Hello.
//
// The connection runs on the stream's executor (one strand per accepted socket)
// and the server never waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "analysis/mic_map.hpp"
#include "analysis/pipeline.hpp"
#include "capture/capture.hpp"
#include "protocol/values.hpp"
#include "transport/peer_log.hpp"
#include "transport/stream_owner.hpp"
#include "util/broadcast.hpp"
#include "util/watch.hpp"

namespace cvsb::registry {
class ChannelLabelTable;  // channel_labels.hpp: one ChannelLabel per channel, under its own lock
}

namespace cvsb::transport {

// The server side of an upgraded connection. Its limits (256 KiB messages and
// frames, 128 KiB write buffer, no extensions) are set before the hand-off.
using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

using PipelineSubscriber = util::BroadcastSubscriber<analysis::PipelineMessage>;

// At most this many upgraded connections may await their Hello at once.
inline constexpr int kMaxAwaitingHello = 32;

// One place among the connections awaiting Hello, given back when the
// connection authenticates or ends (whichever comes first).
class AwaitingHelloPlace {
public:
    AwaitingHelloPlace() = default;
    // A place, or none when `limit` connections hold one already.
    static std::optional<AwaitingHelloPlace> take(const std::shared_ptr<std::atomic<int>>& count, int limit);
    AwaitingHelloPlace(AwaitingHelloPlace&& o) noexcept : count_(std::move(o.count_)) {}
    AwaitingHelloPlace& operator=(AwaitingHelloPlace&& o) noexcept {
        if (this != &o) {
            release();
            count_ = std::move(o.count_);
        }
        return *this;
    }
    ~AwaitingHelloPlace() { release(); }
    void release();

private:
    explicit AwaitingHelloPlace(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<int>> count_;
};

struct ConnectionContext {
    WsStream ws_stream;
    std::string jwt_public_key_pem;
    std::string install_token;
    std::string origin;  // the accepted Origin, or "unknown"
    capture::SharedDescriptors channel_identities;
    PipelineSubscriber pipeline;            // subscribed to once the Hello's token is verified
    util::WatchReceiver<bool> eviction_rx;  // true: a newer tab took the stream
    analysis::MicSelectionHandle mic_selection;
    std::shared_ptr<registry::ChannelLabelTable> mic_labels;
    capture::SharedSlotStatuses slot_statuses;
    std::shared_ptr<const std::vector<protocol::OpenFailureFrame>> open_failures;
    std::string portal_issuer;  // the expected `iss` of portal tokens
    StreamClaim stream_claim;   // claimed once the Hello's token is verified
    AwaitingHelloPlace awaiting_hello;
    // How long the peer has for its Hello.
    std::chrono::milliseconds hello_time_limit{10000};
    // The server's budget for what peers make it log; the connection's own
    // records go through it until the peer has authenticated.
    std::shared_ptr<PeerLog> peer_log;
};

// The body of one connection's task: runs the connection to its end, logs WARN
// "connection error" when it ends in an error and always DEBUG "connection task
// ended" (target corvella_sonobridge::transport::ws_server), while the
// connection's records are written. Gives that end too: an error only when the
// HelloAck or an identity frame could not be sent ("ws send: ...").
boost::asio::awaitable<Status> run_connection_task(ConnectionContext ctx);

}  // namespace cvsb::transport
