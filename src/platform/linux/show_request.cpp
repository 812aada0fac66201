#include "platform/show_request.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/fd_io.hpp"
#include "platform/process.hpp"
#include "platform/thread_name.hpp"

namespace cvsb::platform {
namespace {

constexpr const char* kFifoName = "show_window.fifo";
// The byte a ring writes: a show ring's is the one older programs write too. A
// quit ring's is followed by the key of the ringer's program file, and only a
// copy run from that same file takes it (the uninstaller asks the installed
// program to quit, never another copy).
constexpr char kShowByte = 1;
constexpr char kQuitByte = 2;
constexpr std::size_t kKeyBytes = 8;

// A 64-bit FNV-1a of our program file's path, as a quit ring carries it.
std::array<char, kKeyBytes> program_file_key() {
    std::uint64_t h = 14695981039346656037ull;
    if (auto exe = current_exe()) {
        for (unsigned char c : *exe) h = (h ^ c) * 1099511628211ull;
    }
    std::array<char, kKeyBytes> key{};
    for (std::size_t i = 0; i < kKeyBytes; ++i) key[i] = static_cast<char>((h >> (8 * i)) & 0xff);
    return key;
}

// Only a FIFO of our own is a bell: anything else in its place is left alone.
bool own_fifo(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid();
}

class FifoListener final : public ShowRequestListener {
public:
    FifoListener(int fifo, int stop_read, int stop_write, std::function<void(Bell)> on_request)
        : fifo_(fifo), stop_read_(stop_read), stop_write_(stop_write) {
        thread_ = std::thread([this, on_request = std::move(on_request)] { run(on_request); });
    }
    ~FifoListener() override {
        const char b = 0;
        while (::write(stop_write_, &b, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
        ::close(fifo_);
        ::close(stop_read_);
        ::close(stop_write_);
    }

private:
    void run(const std::function<void(Bell)>& on_request) {
        set_thread_name("cvsb-show-request");
        for (;;) {
            pollfd fds[2] = {{fifo_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            // Every ring of a bell waiting now is one request. A ring is written
            // whole, but a read may end inside one: its start waits for the rest.
            bool show = false, quit = false;
            char buf[256];
            for (ssize_t got; (got = ::read(fifo_, buf, sizeof buf)) > 0;) {
                for (ssize_t i = 0; i < got; ++i) {
                    if (quit_key_.has_value()) {
                        quit_key_->push_back(buf[i]);
                        if (quit_key_->size() < kKeyBytes) continue;
                        if (std::equal(quit_key_->begin(), quit_key_->end(), own_key_.begin())) quit = true;
                        quit_key_.reset();
                    } else if (buf[i] == kQuitByte) {
                        quit_key_.emplace();
                    } else {
                        show = true;
                    }
                }
            }
            if (show) on_request(Bell::ShowWindow);
            if (quit) on_request(Bell::Quit);
        }
    }

    int fifo_, stop_read_, stop_write_;
    const std::array<char, kKeyBytes> own_key_ = program_file_key();
    std::optional<std::string> quit_key_;  // the key of a quit ring read so far
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ShowRequestListener>> ShowRequestListener::start(const std::filesystem::path& dir,
                                                                        std::function<void(Bell)> on_request) {
    const auto path = dir / kFifoName;
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return os_error("make " + path.string(), errno);
    // Read and write: the FIFO never reads as ended when a ringer closes it.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return no_follow_open_error(errno).context("open " + path.string());
    if (!own_fifo(fd)) {
        ::close(fd);
        return Error("open " + path.string() + ": not a FIFO of this user");
    }
    ::fchmod(fd, 0600);
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(fd);
        return os_error("make the listener's stop pipe", e);
    }
    return std::unique_ptr<ShowRequestListener>(new FifoListener(fd, stop[0], stop[1], std::move(on_request)));
}

bool ring_show_request(const std::filesystem::path& dir, Bell bell) {
    const auto path = dir / kFifoName;
    // Without a listener the open fails (ENXIO) instead of waiting for one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool rung = false;
    if (own_fifo(fd)) {
        std::string ring(1, bell == Bell::Quit ? kQuitByte : kShowByte);
        if (bell == Bell::Quit) {
            const auto key = program_file_key();
            ring.append(key.begin(), key.end());
        }
        ssize_t n;
        do {
            n = ::write(fd, ring.data(), ring.size());  // at most PIPE_BUF bytes: written whole or not at all
        } while (n < 0 && errno == EINTR);
        rung = n == static_cast<ssize_t>(ring.size()) || (n < 0 && errno == EAGAIN);  // full: rings are waiting already
    }
    ::close(fd);
    return rung;
}

}  // namespace cvsb::platform
