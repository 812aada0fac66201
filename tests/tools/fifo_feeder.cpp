// Feeds a virtual microphone's FIFO in real time, as a sound card would: 32-bit
// float little-endian frames at the given rate, paced with clock_nanosleep, one
// period's worth every --period-ms (5 ms unless given), written without blocking
// in pieces of at most 4096 bytes into a pipe of two pages (or two periods, when
// larger), so the source never sees a burst or stale audio. The pipe source hands
// each period to the server as it comes, like a sound card's period. Runs until
// killed (or --seconds).
// --lead-ms L keeps L ms more in the pipe than is due: for a reader that takes a
// whole quantum at each cycle of its own clock (the player of a PipeWire test mic),
// so every cycle finds one however the two clocks' ticks fall.
//
//   fifo_feeder --fifo PATH [--channels N] [--rate HZ] [--signal ramp|sine|silence]
//               [--freq HZ] [--dbfs LEVEL] [--input K] [--seconds S] [--period-ms P]
//               [--lead-ms L]
//
// ramp: sample number k (counted over every channel) is (k mod 2^24) / 2^24, exact
// in float, so a reader can check it got every sample in order.
// sine: --freq Hz at --dbfs peak level. --input K puts the signal on channel K only.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
    std::string fifo;
    int channels = 1;
    long rate = 48000;
    std::string signal = "ramp";
    double freq = 1000.0;
    double dbfs = -20.0;
    int input = -1;
    double seconds = 0.0;
    double period_ms = 5.0;
    double lead_ms = 0.0;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "fifo_feeder: %s\n", why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage(("missing value for " + a).c_str());
        std::string v = argv[++i];
        if (a == "--fifo") o.fifo = v;
        else if (a == "--channels") o.channels = std::atoi(v.c_str());
        else if (a == "--rate") o.rate = std::atol(v.c_str());
        else if (a == "--signal") o.signal = v;
        else if (a == "--freq") o.freq = std::atof(v.c_str());
        else if (a == "--dbfs") o.dbfs = std::atof(v.c_str());
        else if (a == "--input") o.input = std::atoi(v.c_str());
        else if (a == "--seconds") o.seconds = std::atof(v.c_str());
        else if (a == "--period-ms") o.period_ms = std::atof(v.c_str());
        else if (a == "--lead-ms") o.lead_ms = std::atof(v.c_str());
        else usage(("unknown option " + a).c_str());
    }
    if (o.fifo.empty()) usage("--fifo is required");
    if (o.channels < 1 || o.channels > 32) usage("--channels must be 1..32");
    if (o.rate < 1000) usage("--rate too low");
    if (o.period_ms < 1.0 || o.period_ms > 200.0) usage("--period-ms must be 1..200");
    if (o.lead_ms < 0.0 || o.lead_ms > 1000.0) usage("--lead-ms must be 0..1000");
    if (o.signal != "ramp" && o.signal != "sine" && o.signal != "silence") usage("unknown --signal");
    return o;
}

void add_ns(timespec& t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    signal(SIGPIPE, SIG_IGN);

    // The source holds the FIFO open for reading; wait for it briefly.
    int fd = -1;
    for (int tries = 0; tries < 500 && !g_stop; ++tries) {
        fd = open(o.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO) break;
        usleep(10000);
    }
    if (fd < 0) {
        std::fprintf(stderr, "fifo_feeder: open %s: %s\n", o.fifo.c_str(), std::strerror(errno));
        return 1;
    }
    const std::size_t frame_bytes = static_cast<std::size_t>(o.channels) * sizeof(float);
    const auto period_frames = static_cast<std::size_t>(static_cast<double>(o.rate) * o.period_ms / 1000.0);
    const auto lead_frames = static_cast<std::uint64_t>(static_cast<double>(o.rate) * o.lead_ms / 1000.0);
    fcntl(fd, F_SETPIPE_SZ,
          static_cast<int>(std::max<std::size_t>(8192, (2 * period_frames + lead_frames) * frame_bytes)));

    const std::size_t max_frames_per_write = 4096 / frame_bytes > 0 ? 4096 / frame_bytes : 1;
    const long tick_ns = static_cast<long>(o.period_ms * 1e6);
    const double amplitude = std::pow(10.0, o.dbfs / 20.0);
    const double two_pi = 6.283185307179586;

    std::vector<float> buf(max_frames_per_write * static_cast<std::size_t>(o.channels));
    std::uint64_t written_frames = 0;  // frames handed to the pipe; the signal follows this count
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    timespec next = start;
    std::uint64_t ticks = 0;
    std::uint64_t forgiven = 0;  // frames never written because the reader stalled
    const std::uint64_t max_backlog = static_cast<std::uint64_t>(o.rate) / 10;  // 100 ms

    auto fill = [&](std::size_t frames) {
        for (std::size_t f = 0; f < frames; ++f) {
            const std::uint64_t frame = written_frames + f;
            for (int c = 0; c < o.channels; ++c) {
                float v = 0.0f;
                const bool active = o.input < 0 || o.input == c;
                if (o.signal == "ramp") {
                    const std::uint64_t k = frame * static_cast<std::uint64_t>(o.channels) + static_cast<std::uint64_t>(c);
                    v = static_cast<float>(static_cast<double>(k % (1u << 24)) / static_cast<double>(1u << 24));
                } else if (o.signal == "sine" && active) {
                    v = static_cast<float>(amplitude * std::sin(two_pi * o.freq * static_cast<double>(frame) / o.rate));
                }
                buf[f * static_cast<std::size_t>(o.channels) + static_cast<std::size_t>(c)] = v;
            }
        }
    };

    while (!g_stop) {
        ++ticks;
        add_ns(next, tick_ns);
        if (o.seconds > 0 && static_cast<double>(ticks) * o.period_ms / 1000.0 > o.seconds) break;
        std::uint64_t due =
            static_cast<std::uint64_t>(static_cast<double>(ticks) * static_cast<double>(o.rate) * o.period_ms / 1000.0) -
            forgiven + lead_frames;
        if (due > written_frames + max_backlog + lead_frames) {
            // A reader that stalled must not get a burst later: forgive the debt.
            forgiven += due - (written_frames + max_backlog + lead_frames);
            due = written_frames + max_backlog + lead_frames;
        }
        while (written_frames < due && !g_stop) {
            const std::size_t frames =
                static_cast<std::size_t>(std::min<std::uint64_t>(due - written_frames, max_frames_per_write));
            fill(frames);
            const ssize_t n = write(fd, buf.data(), frames * frame_bytes);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) break;  // full pipe: try again next tick
                std::fprintf(stderr, "fifo_feeder: write: %s\n", std::strerror(errno));
                return 1;
            }
            written_frames += static_cast<std::size_t>(n) / frame_bytes;  // pipe writes of <=4096 bytes are whole
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR && !g_stop) {
        }
    }
    close(fd);
    return 0;
}
