// From an accepted socket to a portal connection, in a task of its own per
// socket (so no peer can hold up another): read the request head, answer the
// discovery request (`GET`/`OPTIONS /version`), or run the WebSocket upgrade
// with its Host, Origin and capacity checks and go on as the connection. Every
// step is bounded in time: a request has half a second from its first byte to
// its last, a peer that has closed or reset before finishing it is dropped at
// once, and the sockets held before the upgrade are bounded in number
// (DoorSeats).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/connection_context.hpp"
#include "transport/peer_log.hpp"
#include "transport/stream_owner.hpp"
#include "transport/ws_server.hpp"
#include "util/guarded.hpp"

namespace cvsb::transport {

// The sockets the front door holds: each socket's task holds a seat from its
// start until its request is answered, refused or upgraded. The seats are
// bounded: a new one beyond the limit makes the oldest idle holder let go (its
// socket is closed on its own strand, as its time limit would close it): the
// oldest of the peers that have sent nothing yet, else the oldest of all (a
// request that has begun has half a second left at most). So a flood of peers
// that never finish a request can neither keep a page out, whose request comes
// at once, nor take the process's last descriptors.
class DoorSeats {
public:
    class Seat {
    public:
        // On the socket's strand only: the socket an eviction closes (again
        // after the socket has moved), none once the task lets go of it.
        void hold(boost::asio::ip::tcp::socket& sock) { sock_ = &sock; }
        void let_go() { sock_ = nullptr; }
        bool evicted() const { return evicted_; }

    private:
        friend class DoorSeats;
        boost::asio::any_io_executor strand_;
        std::uint64_t id_ = 0;
        boost::asio::ip::tcp::socket* sock_ = nullptr;
        bool evicted_ = false;
    };

    explicit DoorSeats(std::size_t limit) : limit_(limit) {}
    // A seat for a socket whose task runs on `strand`; when `limit` are held
    // already, the oldest idle holder is evicted.
    std::shared_ptr<Seat> take(boost::asio::any_io_executor strand);
    // The seat's peer has sent its first bytes: it is evicted after the silent ones.
    void heard(const Seat& seat);
    // Gives the seat back (a seat evicted meanwhile is gone already).
    void leave(const Seat& seat);
    std::size_t held() const;
    std::size_t limit() const { return limit_; }

private:
    struct Held {
        std::uint64_t next_id = 1;
        // By age (ids only grow): peers that have sent nothing yet, and the others.
        std::map<std::uint64_t, std::shared_ptr<Seat>> silent;
        std::map<std::uint64_t, std::shared_ptr<Seat>> heard;
        std::size_t size() const { return silent.size() + heard.size(); }
    };
    std::size_t limit_;
    util::Guarded<Held> held_;
};

// The seats of a server whose process may hold `descriptor_limit` descriptors
// (none: no such limit): `wanted`, but never more than half the table, which
// leaves the other half to the program and its connections.
std::size_t door_seat_limit(std::size_t wanted, std::optional<std::size_t> descriptor_limit);

// What every socket's task shares with the server, for as long as it runs.
struct FrontDoor {
    WsServerConfig config;
    PipelineSubscriber pipeline;
    std::shared_ptr<StreamOwnerSlot> owner_slot;
    std::uint16_t port = 0;
    std::shared_ptr<std::atomic<int>> awaiting_hello = std::make_shared<std::atomic<int>>(0);
    // What peers make the server and its connections log, a few of each kind a minute.
    std::shared_ptr<PeerLog> peer_log;
    std::shared_ptr<DoorSeats> seats = std::make_shared<DoorSeats>(kDefaultDoorSeats);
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
