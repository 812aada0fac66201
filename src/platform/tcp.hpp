// Loopback TCP sockets the way the portal server needs them: listeners with
// SO_REUSEADDR (never SO_REUSEPORT) on Linux and SO_EXCLUSIVEADDRUSE (never
// SO_REUSEADDR, which there lets another program share the port) on Windows;
// every socket non-blocking and not inherited, so a relaunched program neither
// inherits nor blocks on them. The caller hands the sockets to Boost.Asio
// (assign), which owns them after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/native_handle.hpp"
#include "util/error.hpp"

namespace cvsb::platform {

// A listening IPv4 socket on (address, port); the address in host byte order.
// Errors carry the operating system's text ("Address already in use (os error 98)").
Result<NativeHandle> listen_tcp_v4(std::uint32_t address, std::uint16_t port, int backlog);

struct AcceptOutcome {
    NativeHandle fd = kNoHandle;  // the new connection, or kNoHandle
    int errnum = 0;               // errno value when there is none (EAGAIN: nothing waiting)
};

// Takes one waiting connection off a non-blocking listener, close-on-exec and
// non-blocking.
AcceptOutcome accept_tcp(NativeHandle listener_fd);

// What a look at the bytes waiting on an accepted connection found: `n` bytes
// copied into the buffer (none consumed), or none and whether the peer has
// closed or reset the connection meanwhile (false: it is only silent). Never
// waits: the socket is non-blocking.
struct Peeked {
    std::size_t n = 0;
    bool gone = false;
};
Peeked peek_waiting(NativeHandle fd, char* buf, std::size_t len);

// Takes (consumes) what waits on an accepted connection, up to `len` bytes:
// `n` bytes, and whether the peer sends no more (it has closed its side, reset
// the connection, or the socket failed) behind them; false: it may send more.
// Never waits: the socket is non-blocking. The end of the stream shows only
// once every byte before it has been taken, so this is how to tell a peer
// that sent part of a request and left from one still sending.
struct Taken {
    std::size_t n = 0;
    bool ended = false;
};
Taken take_waiting(NativeHandle fd, char* buf, std::size_t len);

// True when the peer of a new connection has already closed it or reset it;
// false while it is still there, also after it has sent something.
inline bool peer_gone(NativeHandle fd) {
    char byte = 0;
    return peek_waiting(fd, &byte, 1).gone;
}

// Sets or clears SO_REUSEADDR on a socket; tests use it to occupy ports the way
// another program would.
bool set_reuse_address(NativeHandle fd, bool on);

void close_fd(NativeHandle fd);

// Windows: a new event handle (the caller owns it) that the system sets while a
// connection waits on the listener (WSAEventSelect with FD_ACCEPT); sockets
// accept_tcp takes off it are freed of that tie. Linux: kNoHandle, as there the
// listener's own readiness is waited for.
NativeHandle make_accept_event(NativeHandle listener_fd);

// How many descriptors the process has open and may have open (the soft limit).
// None where the system sets no such per-process limit.
struct DescriptorUse {
    std::size_t open = 0;
    std::size_t limit = 0;
};
std::optional<DescriptorUse> descriptor_use();

}  // namespace cvsb::platform
