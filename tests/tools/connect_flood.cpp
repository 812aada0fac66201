// A connect-and-close flood against a TCP port on 127.0.0.1, as a hostile local
// program makes one: --clients threads, each opening non-blocking connections at
// its share of --rate a second (0: as fast as it can) without waiting for any
// other, closing each as soon as it is connected, or after 1 s without a
// connection (the listen queue was full and dropped its SYN). Runs --seconds, then
// waits for the last ones and prints one JSON line of counts.
// With --send TEXT each connection sends TEXT (\r and \n stand for CR and LF)
// once connected; with --hold S it stays open S seconds (silent, after TEXT)
// before it closes; with --reset it closes with a reset instead of the end of
// the stream. The tool raises its own descriptor limit as far as it may.
//
//   connect_flood --port 7866 --seconds 20 --clients 8 --rate 8500
//   connect_flood --seconds 4 --rate 2000 --send 'GET / HTTP/1.1\r\nUpgrade: websocket\r\n' --reset
//   connect_flood --seconds 6 --rate 1000 --hold 2
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    int port = 7866;
    double seconds = 5;
    int clients = 8;
    double rate = 0;
    std::string send;
    double hold = 0;
    bool reset = false;
};

// "\r" and "\n" as the characters they stand for.
std::string unescape(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 1 < in.size() && (in[i + 1] == 'r' || in[i + 1] == 'n')) {
            out += in[++i] == 'r' ? '\r' : '\n';
        } else {
            out += in[i];
        }
    }
    return out;
}

struct Counts {
    std::atomic<std::uint64_t> attempted{0}, connected{0}, waited_1s{0}, refused{0}, errors{0}, closed_by_peer{0};
};

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void client(const Options& o, Counts& counts) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(o.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct Pending {
        int fd;
        std::uint64_t serial;
        double since;
    };
    std::deque<Pending> pending;   // in start order, so the oldest time out first
    struct Held {
        int fd;
        double until;
    };
    std::deque<Held> held;  // connected ones kept open, in connection order
    std::vector<std::uint64_t> live;  // per descriptor: the serial of its open connection, 0 when closed
    std::uint64_t serial = 0;
    const double share = o.rate / o.clients;
    const double t0 = now_s();
    std::uint64_t made = 0;
    auto close_fd = [&](int fd) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        live[static_cast<std::size_t>(fd)] = 0;
    };
    auto is_open = [&](const Pending& p) { return live[static_cast<std::size_t>(p.fd)] == p.serial; };
    auto leave = [&](int fd) {
        if (o.reset) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
    };
    // A new connection: it sends, then leaves at once or is held.
    auto connected = [&](int fd, double t) {
        counts.connected++;
        if (!o.send.empty() && send(fd, o.send.data(), o.send.size(), MSG_NOSIGNAL) < 0) counts.errors++;
        if (o.hold > 0) {
            held.push_back({fd, t + o.hold});
        } else {
            leave(fd);
        }
    };
    for (;;) {
        const double t = now_s();
        const bool running = t - t0 < o.seconds;
        if (!running && pending.empty() && held.empty()) break;
        std::uint64_t due = running ? (share > 0 ? static_cast<std::uint64_t>((t - t0) * share) - made : 64) : 0;
        for (; due > 0 && pending.size() < 4000; --due, ++made) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                counts.errors++;
                break;
            }
            counts.attempted++;
            if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
                connected(fd, t);
                continue;
            }
            if (errno != EINPROGRESS) {
                (errno == ECONNREFUSED ? counts.refused : counts.errors)++;
                close(fd);
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.fd = fd;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            if (live.size() <= static_cast<std::size_t>(fd)) live.resize(static_cast<std::size_t>(fd) + 1);
            live[static_cast<std::size_t>(fd)] = ++serial;
            pending.push_back({fd, serial, t});
        }
        epoll_event events[256];
        const int n = epoll_wait(ep, events, 256, 1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                live[static_cast<std::size_t>(fd)] = 0;
                connected(fd, now_s());
            } else {
                (err == ECONNREFUSED ? counts.refused : counts.errors)++;
                close_fd(fd);
            }
        }
        for (const double now = now_s(); !held.empty() && held.front().until <= now; held.pop_front()) {
            // Whether the server let go of it first.
            char byte;
            const ssize_t got = recv(held.front().fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) counts.closed_by_peer++;
            leave(held.front().fd);
        }
        const double late = now_s() - 1.0;
        while (!pending.empty() && (!is_open(pending.front()) || pending.front().since <= late)) {
            if (is_open(pending.front())) {
                counts.waited_1s++;
                close_fd(pending.front().fd);
            }
            pending.pop_front();
        }
    }
    close(ep);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const auto usage = [] {
        std::fprintf(stderr,
                     "usage: connect_flood [--port P] [--seconds S] [--clients N] [--rate R] [--send TEXT] "
                     "[--hold S] [--reset]\n");
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--reset") {
            o.reset = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (k == "--port") o.port = std::atoi(v);
        else if (k == "--seconds") o.seconds = std::atof(v);
        else if (k == "--clients") o.clients = std::max(1, std::atoi(v));
        else if (k == "--rate") o.rate = std::atof(v);
        else if (k == "--send") o.send = unescape(v);
        else if (k == "--hold") o.hold = std::atof(v);
        else return usage();
    }
    // Held connections need descriptors of their own.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    Counts counts;
    std::vector<std::thread> threads;
    for (int i = 0; i < o.clients; ++i) threads.emplace_back([&] { client(o, counts); });
    for (auto& t : threads) t.join();
    std::printf("{\"attempted\":%llu,\"connected\":%llu,\"waited_1s\":%llu,\"refused\":%llu,\"errors\":%llu,"
                "\"closed_by_peer\":%llu}\n",
                static_cast<unsigned long long>(counts.attempted.load()),
                static_cast<unsigned long long>(counts.connected.load()),
                static_cast<unsigned long long>(counts.waited_1s.load()),
                static_cast<unsigned long long>(counts.refused.load()),
                static_cast<unsigned long long>(counts.errors.load()),
                static_cast<unsigned long long>(counts.closed_by_peer.load()));
    return 0;
}
