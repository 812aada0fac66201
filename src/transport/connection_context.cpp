#include "transport/connection_context.hpp"

#include <string_view>
#include <utility>

#include <boost/beast/websocket.hpp>

#include "log/logging.hpp"

namespace cvsb::transport {

namespace websocket = boost::beast::websocket;

namespace {

// The eviction is the server's event: it keeps the server's target.
constexpr std::string_view kTarget = "corvella_sonobridge::transport::ws_server";
constexpr std::size_t kMaxMessageBytes = 262144;
constexpr std::size_t kWriteBufferBytes = 131072;

}  // namespace

void apply_connection_settings(WsStream& ws, std::chrono::milliseconds handshake_limit) {
    ws.read_message_max(kMaxMessageBytes);
    ws.write_buffer_bytes(kWriteBufferBytes);
    ws.set_option(websocket::permessage_deflate{});
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = handshake_limit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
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

}  // namespace cvsb::transport
