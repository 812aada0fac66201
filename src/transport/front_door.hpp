// From an accepted socket to a portal connection, in a task of its own per
// socket (so no peer can hold up another): read the request head without
// consuming it, answer the discovery request (`GET`/`OPTIONS /version`), or run
// the WebSocket upgrade with its Host, Origin and capacity checks and go on as
// the connection. Every step is bounded in time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/connection_context.hpp"
#include "transport/peer_log.hpp"
#include "transport/stream_owner.hpp"
#include "transport/ws_server.hpp"

namespace cvsb::transport {

// What every socket's task shares with the server, for as long as it runs.
struct FrontDoor {
    WsServerConfig config;
    PipelineSubscriber pipeline;
    std::shared_ptr<StreamOwnerSlot> owner_slot;
    std::uint16_t port = 0;
    std::shared_ptr<std::atomic<int>> awaiting_hello = std::make_shared<std::atomic<int>>(0);
    // Refused upgrades while full are logged once, then counted per minute.
    std::mutex refused_mutex;
    RecordBudget refused_budget{1, std::chrono::seconds(60)};
};

// The whole life of one accepted socket; runs on the socket's executor (a strand
// of its own) and ends when the socket's exchange, or its connection, has ended.
boost::asio::awaitable<void> serve_accepted(boost::asio::ip::tcp::socket sock, std::shared_ptr<FrontDoor> door);

// The settings every upgraded connection keeps: messages and frames up to 262144
// bytes (a longer one fails the read), a 131072-byte write buffer, no extensions,
// unmasked client frames refused, the program's name (not the library's) as
// the 101 reply's Server, and
// `handshake_limit` for the opening handshake (no idle limit).
void apply_connection_settings(WsStream& ws, std::chrono::milliseconds handshake_limit);

}  // namespace cvsb::transport
