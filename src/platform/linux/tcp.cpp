#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cvsb::platform {

bool set_reuse_address(NativeHandle fd, bool on) {
    int v = on ? 1 : 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) == 0;
}

Result<NativeHandle> listen_tcp_v4(std::uint32_t address, std::uint16_t port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error(errno);
    if (!set_reuse_address(fd, true)) {
        int e = errno;
        ::close(fd);
        return os_error(e);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
        int e = errno;
        ::close(fd);
        return os_error(e);
    }
    return NativeHandle{fd};
}

AcceptOutcome accept_tcp(NativeHandle listener_fd) {
    int fd = ::accept4(static_cast<int>(listener_fd), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return {kNoHandle, errno};
    return {fd, 0};
}

Peeked peek_waiting(NativeHandle fd, char* buf, std::size_t len) {
    const ssize_t n = ::recv(static_cast<int>(fd), buf, len, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return {static_cast<std::size_t>(n), false};
    return {0, n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)};
}

Taken take_waiting(NativeHandle fd, char* buf, std::size_t len) {
    Taken taken;
    while (taken.n < len) {
        const ssize_t n = ::recv(static_cast<int>(fd), buf + taken.n, len - taken.n, MSG_DONTWAIT);
        if (n > 0) {
            taken.n += static_cast<std::size_t>(n);
        } else if (n == 0) {
            taken.ended = true;
            break;
        } else if (errno != EINTR) {
            taken.ended = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
    }
    return taken;
}

NativeHandle make_accept_event(NativeHandle) { return kNoHandle; }

void close_fd(NativeHandle fd) {
    if (fd >= 0) ::close(static_cast<int>(fd));
}


std::optional<DescriptorUse> descriptor_use() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    DescriptorUse use;
    use.limit = static_cast<std::size_t>(lim.rlim_cur);
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        // Out of descriptors is the one reason that matters here; anything else
        // (no /proc) leaves the count unknown.
        if (errno == EMFILE || errno == ENFILE) {
            use.open = use.limit;
            return use;
        }
        return std::nullopt;
    }
    std::size_t entries = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++entries;
    ::closedir(dir);
    use.open = entries > 0 ? entries - 1 : 0;  // less the directory's own descriptor
    return use;
}

}  // namespace cvsb::platform
