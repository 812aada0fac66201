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
    // What peers make the server and its connections log, a few of each kind a minute.
    std::shared_ptr<PeerLog> peer_log;
};

// The whole life of one accepted socket; runs on the socket's executor (a strand
// of its own) and ends when the socket's exchange, or its connection, has ended.
boost::asio::awaitable<void> serve_accepted(boost::asio::ip::tcp::socket sock, std::shared_ptr<FrontDoor> door);

// A peer that closed before its connection was even accepted (a connect-and-close
// flood): true after noting it as serve_accepted would, and the socket needs no
// task; false when the peer is still there (or has sent something), without
// consuming anything. Never waits.
bool peer_left_before_accept(boost::asio::ip::tcp::socket& sock, FrontDoor& door);

// The settings every upgraded connection keeps: messages and frames up to 262144
// bytes (a longer one fails the read), a 131072-byte write buffer, no extensions,
// unmasked client frames refused, the program's name (not the library's) as
// the 101 reply's Server, and
// `handshake_limit` for the opening handshake (no idle limit).
void apply_connection_settings(WsStream& ws, std::chrono::milliseconds handshake_limit);

}  // namespace cvsb::transport
