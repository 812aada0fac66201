#include "transport/test_network.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace cvsb::test {

#if defined(_WIN32)
namespace {

void ensure_winsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

}  // namespace

// The fixed ports are the machine's: tests that bind them take turns.
PrivateNetwork::PrivateNetwork() {
    HANDLE m = CreateMutexW(nullptr, FALSE, L"Local\\cvsb-portal-ports");
    if (m != nullptr) WaitForSingleObject(m, INFINITE);
    lock_fd_ = reinterpret_cast<std::intptr_t>(m);
}

PrivateNetwork::~PrivateNetwork() {
    if (lock_fd_ > 0) {
        HANDLE m = reinterpret_cast<HANDLE>(lock_fd_);
        ReleaseMutex(m);
        CloseHandle(m);
    }
}

std::intptr_t occupy_port(std::uint16_t port) {
    ensure_winsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
    auto sa = loopback(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 4) != 0) {
        ::closesocket(s);
        return -1;
    }
    return static_cast<std::intptr_t>(s);
}

bool port_is_free(std::uint16_t port) {
    std::intptr_t fd = occupy_port(port);
    if (fd < 0) return false;
    close_socket(fd);
    return true;
}

void close_socket(std::intptr_t fd) {
    if (fd >= 0) ::closesocket(static_cast<SOCKET>(fd));
}
#else
namespace {

bool loopback_up() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(s);
    return ok;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

}  // namespace

PrivateNetwork::PrivateNetwork() {
    home_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ns_ >= 0 && ::unshare(CLONE_NEWNET) == 0) {
        if (loopback_up()) {
            isolated_ = true;
            return;
        }
        ::setns(home_ns_, CLONE_NEWNET);
    }
    lock_fd_ = ::open("/tmp/cvsb-portal-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ >= 0) ::flock(static_cast<int>(lock_fd_), LOCK_EX);
}

PrivateNetwork::~PrivateNetwork() {
    if (isolated_) ::setns(home_ns_, CLONE_NEWNET);
    if (home_ns_ >= 0) ::close(home_ns_);
    if (lock_fd_ >= 0) ::close(static_cast<int>(lock_fd_));
}

std::intptr_t occupy_port(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    auto sa = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool port_is_free(std::uint16_t port) {
    std::intptr_t fd = occupy_port(port);
    if (fd < 0) return false;
    close_socket(fd);
    return true;
}

void close_socket(std::intptr_t fd) {
    if (fd >= 0) ::close(static_cast<int>(fd));
}

#endif  // _WIN32

std::string ws_upgrade_request(std::uint16_t port, std::string_view origin) {
    std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!origin.empty()) r += "Origin: " + std::string(origin) + "\r\n";
    return r + "\r\n";
}

std::string ws_client_frame(std::uint8_t opcode, std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    const std::size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xff);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xff);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(key, 4);
    for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

std::string ws_close_payload(std::uint16_t code, std::string_view reason) {
    std::string p;
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xff);
    return p + std::string(reason);
}

std::uint16_t ServerFrame::close_code() const {
    if (payload.size() < 2) return 0;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
}

ServerFrame parse_server_frame(std::string_view bytes) {
    ServerFrame f;
    if (bytes.size() < 2) return f;
    f.opcode = static_cast<std::uint8_t>(bytes[0] & 0x0f);
    std::size_t len = static_cast<unsigned char>(bytes[1]) & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
        if (bytes.size() < 4) return f;
        len = (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
        at = 4;
    } else if (len == 127) {
        if (bytes.size() < 10) return f;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[2 + i]);
        at = 10;
    }
    if (bytes.size() < at + len) return f;
    f.payload = std::string(bytes.substr(at, len));
    f.size = at + len;
    return f;
}

// One blocking client on both systems: Asio's synchronous calls, and a read
// that gives up after the timeout by running its context for that long.
struct Client::Socket {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};
};

Client::Client(std::uint16_t port) : s_(std::make_unique<Socket>()) {
    boost::system::error_code ec;
    s_->socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (ec) s_.reset();
}

Client::~Client() = default;

bool Client::send(std::string_view bytes) {
    if (!s_) return false;
    boost::system::error_code ec;
    boost::asio::write(s_->socket, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

void Client::shut_send() {
    if (!s_) return;
    boost::system::error_code ec;
    s_->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

void Client::reset() {
    if (!s_) return;
    boost::system::error_code ec;
    s_->socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
    s_->socket.close(ec);
    s_.reset();
}

Client::Reply Client::read_all(std::chrono::milliseconds timeout) { return read_until({}, timeout); }

Client::Reply Client::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
    Reply r;
    char buf[4096];
    while (s_) {
        std::optional<boost::system::error_code> done;
        std::size_t got = 0;
        s_->socket.async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
            done = ec;
            got = n;
        });
        s_->io.restart();
        s_->io.run_for(timeout);
        if (!done) {
            // Nothing for `timeout`: the read is called off.
            s_->socket.cancel();
            s_->io.restart();
            s_->io.run();
            break;
        }
        if (*done) {
            r.closed = *done != boost::asio::error::operation_aborted;
            break;
        }
        r.bytes.append(buf, got);
        if (!marker.empty() && r.bytes.find(marker) != std::string::npos) break;
    }
    return r;
}

}  // namespace cvsb::test
