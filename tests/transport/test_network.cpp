#include "transport/test_network.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cvsb::test {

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
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
}

PrivateNetwork::~PrivateNetwork() {
    if (isolated_) ::setns(home_ns_, CLONE_NEWNET);
    if (home_ns_ >= 0) ::close(home_ns_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

int occupy_port(std::uint16_t port) {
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
    int fd = occupy_port(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void close_socket(int fd) {
    if (fd >= 0) ::close(fd);
}

Client::Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    auto sa = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
        ssize_t k = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (k <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(k));
    }
}

Client::Reply Client::read_all(std::chrono::milliseconds timeout) { return read_until({}, timeout); }

Client::Reply Client::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
    Reply r;
    char buf[4096];
    while (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready <= 0) break;
        ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
        if (k <= 0) {
            r.closed = true;
            break;
        }
        r.bytes.append(buf, static_cast<std::size_t>(k));
        if (!marker.empty() && r.bytes.find(marker) != std::string::npos) break;
    }
    return r;
}

}  // namespace cvsb::test
