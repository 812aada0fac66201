#include "platform/tcp.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "platform/windows/win_text.hpp"

namespace cvsb::platform {
namespace {

void ensure_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);  // balanced by the process's end
    });
}

SOCKET as_socket(NativeHandle h) { return static_cast<SOCKET>(h); }

// The errno value callers test for, for the Winsock codes that matter to them.
int errno_of(int wsa) {
    switch (wsa) {
        case WSAEWOULDBLOCK: return EWOULDBLOCK;
        case WSAEMFILE: return EMFILE;
        case WSAENOBUFS: return ENOBUFS;
        case WSAECONNRESET: return ECONNRESET;
        case WSAECONNABORTED: return ECONNABORTED;
        case WSAEINTR: return EINTR;
        case WSAEINVAL: return EINVAL;
        default: return EIO;
    }
}

// Not inherited by child processes, and non-blocking.
bool prepare(SOCKET s) {
    u_long nonblocking = 1;
    return SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0) &&
           ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

}  // namespace

bool set_reuse_address(NativeHandle fd, bool on) {
    BOOL v = on ? TRUE : FALSE;
    return setsockopt(as_socket(fd), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

Result<NativeHandle> listen_tcp_v4(std::uint32_t address, std::uint16_t port, int backlog) {
    ensure_winsock();
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return win_error(static_cast<unsigned long>(WSAGetLastError()));
    // Exclusive: no other program may bind this port while we hold it, not even
    // with SO_REUSEADDR (which on Windows would let it take our connections).
    BOOL exclusive = TRUE;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
        !prepare(s) || bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(s, backlog) != 0) {
        const int e = WSAGetLastError();
        closesocket(s);
        return win_error(static_cast<unsigned long>(e));
    }
    return static_cast<NativeHandle>(s);
}

NativeHandle make_accept_event(NativeHandle listener_fd) {
    // Auto-reset: one wait per waiting connection; accept() sets it again while
    // more are waiting.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) return kNoHandle;
    if (WSAEventSelect(as_socket(listener_fd), event, FD_ACCEPT) != 0) {
        CloseHandle(event);
        return kNoHandle;
    }
    return reinterpret_cast<NativeHandle>(event);
}

AcceptOutcome accept_tcp(NativeHandle listener_fd) {
    SOCKET s = accept(as_socket(listener_fd), nullptr, nullptr);
    if (s == INVALID_SOCKET) return {kNoHandle, errno_of(WSAGetLastError())};
    // An accepted socket inherits the listener's event selection: drop it, so
    // Asio's overlapped I/O alone drives it. It stays non-blocking (as the
    // selection made it), so only the inheritance is set here.
    WSAEventSelect(s, nullptr, 0);
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
        const int e = WSAGetLastError();
        closesocket(s);
        return {kNoHandle, errno_of(e)};
    }
    return {static_cast<NativeHandle>(s), 0};
}

Peeked peek_waiting(NativeHandle fd, char* buf, std::size_t len) {
    // A plain recv: the accepted socket is non-blocking, and no completion packet
    // is queued for a call that is not overlapped.
    const int n = recv(as_socket(fd), buf, static_cast<int>(std::min<std::size_t>(len, INT_MAX)), MSG_PEEK);
    if (n > 0) return {static_cast<std::size_t>(n), false};
    if (n == 0) return {0, true};
    const int e = WSAGetLastError();
    return {0, e != WSAEWOULDBLOCK && e != WSAEINTR};
}

Taken take_waiting(NativeHandle fd, char* buf, std::size_t len) {
    // Plain recv calls, as for the peek: no completion packet is queued for them.
    Taken taken;
    while (taken.n < len) {
        const int n = recv(as_socket(fd), buf + taken.n, static_cast<int>(std::min<std::size_t>(len - taken.n, INT_MAX)), 0);
        if (n > 0) {
            taken.n += static_cast<std::size_t>(n);
        } else if (n == 0) {
            taken.ended = true;
            break;
        } else {
            const int e = WSAGetLastError();
            if (e == WSAEINTR) continue;
            taken.ended = e != WSAEWOULDBLOCK;
            break;
        }
    }
    return taken;
}

void close_fd(NativeHandle fd) {
    if (fd >= 0) closesocket(as_socket(fd));
}

std::optional<DescriptorUse> descriptor_use() {
    // Windows sets no per-process limit on open sockets of this kind.
    return std::nullopt;
}

}  // namespace cvsb::platform
