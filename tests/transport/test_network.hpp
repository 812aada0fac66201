// Test helpers for the portal server: a private network namespace per test (so
// tests that bind the fixed ports 7866-7876 neither collide with each other nor
// with a running program), and a plain blocking client socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cvsb::test {

// Moves the calling thread into a new network namespace with its loopback up, and
// back when destroyed. Threads started by this thread meanwhile inherit it. Where
// namespaces are not allowed, it serialises with every other such test through a
// lock file instead (/tmp/cvsb-portal-ports.lock). On Windows it serialises
// through a named mutex of the session.
class PrivateNetwork {
public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;
    bool isolated() const { return isolated_; }

private:
    int home_ns_ = -1;
    std::intptr_t lock_fd_ = -1;  // Windows: the mutex's handle
    bool isolated_ = false;
};

// Occupies a loopback port the way another program would (no address reuse).
// Returns the socket, or -1 when the port cannot be taken.
std::intptr_t occupy_port(std::uint16_t port);
bool port_is_free(std::uint16_t port);
void close_socket(std::intptr_t fd);

// A WebSocket upgrade request for 127.0.0.1:port from `origin`.
std::string ws_upgrade_request(std::uint16_t port, std::string_view origin);
// One client frame (masked, FIN set) with the given opcode (1 text, 8 close, 9 ping).
std::string ws_client_frame(std::uint8_t opcode, std::string_view payload);
// A Close frame's payload: the code, big-endian, then the reason.
std::string ws_close_payload(std::uint16_t code, std::string_view reason = {});

// The first server frame in `bytes` (server frames are not masked).
struct ServerFrame {
    std::uint8_t opcode = 0;
    std::string payload;
    std::size_t size = 0;  // bytes the frame took; 0 when `bytes` holds no whole frame
    std::uint16_t close_code() const;
};
ServerFrame parse_server_frame(std::string_view bytes);

// A plain blocking client socket.
class Client {
public:
    explicit Client(std::uint16_t port);  // connects to 127.0.0.1:port
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return s_ != nullptr; }
    // False once the peer has closed or reset the connection (a send after its
    // close may still go out: the reset comes back with it).
    bool send(std::string_view bytes);
    // Everything until the peer closes or `timeout` passes without a byte. The
    // limits are long: they only end a wait that has already failed, and Wine's
    // server can go without a core for seconds on a busy machine.
    struct Reply {
        std::string bytes;
        bool closed = false;  // the peer ended the stream (EOF or reset)
    };
    Reply read_all(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
    // Ends the sending side (the peer reads the end of the stream); replies can still be read.
    void shut_send();
    // Closes the connection with a reset (SO_LINGER 0), not the end of the stream.
    void reset();
    // Reads until `marker` has arrived, the peer closes or `timeout` passes.
    Reply read_until(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

private:
    struct Socket;
    std::unique_ptr<Socket> s_;  // none when the connection failed
};

}  // namespace cvsb::test
