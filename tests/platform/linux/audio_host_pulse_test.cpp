// The PulseAudio host against the private test daemon (scripts/test-env): virtual
// mics fed in real time by the fifo_feeder tool with a ramp whose every sample is
// distinct, so the capture must hand over each sample bit for bit and in order.
// Skips when no daemon is reachable.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "log/logging.hpp"
#include "platform/audio_host.hpp"
#include "platform/audio_host_shared.hpp"
#include "platform/audio_settings.hpp"
#include "support/ramp_check.hpp"

extern char** environ;

namespace cvsb::platform {
namespace {

using namespace std::chrono_literals;
using namespace capture::ramp_check;

bool daemon_available() {
    const char* server = std::getenv("PULSE_SERVER");
    return server && *server && std::system("pactl info >/dev/null 2>&1") == 0;
}

std::filesystem::path feeder_path() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fifo_feeder";
}

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A pipe source on the test daemon, optionally fed with the ramp.
class VirtualMic {
public:
    VirtualMic(const std::string& tag, int channels, const char* map, bool feed, int rate = 48000) {
        static int counter = 0;
        const std::string id = fmt_id(tag, ++counter);
        id_ = id;
        dir_ = std::filesystem::temp_directory_path() / ("cvsb-mic-" + id);
        std::filesystem::create_directories(dir_);
        fifo_ = (dir_ / "mic.fifo").string();
        description = "Test " + tag + " " + id;
        module_ = run("pactl load-module module-pipe-source source_name=" + id + " file=" + fifo_ +
                      " format=float32le rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) + " channel_map=" + map +
                      " \"source_properties=\\\"device.description='" + description + "'\\\"\"");
        if (feed && !module_.empty()) {
            const std::string exe = feeder_path().string();
            const std::string ch = std::to_string(channels);
            std::vector<const char*> argv = {exe.c_str(), "--fifo", fifo_.c_str(), "--channels", ch.c_str(),
                                             "--signal", "ramp", nullptr};
            // Output away from ours: a feeder left behind must not hold our pipes open.
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            if (posix_spawn(&feeder_, exe.c_str(), &actions, nullptr, const_cast<char* const*>(argv.data()),
                            environ) != 0) {
                feeder_ = -1;
            }
            posix_spawn_file_actions_destroy(&actions);
        }
    }
    ~VirtualMic() {
        stop_feeder();
        unload();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return !module_.empty(); }
    const std::string& name() const { return id_; }  // the server's source name
    void unload() {
        if (!module_.empty()) run("pactl unload-module " + module_);
        module_.clear();
    }
    void stop_feeder() {
        if (feeder_ > 0) {
            kill(feeder_, SIGTERM);
            waitpid(feeder_, nullptr, 0);
            feeder_ = -1;
        }
    }

    std::string description;

private:
    static std::string fmt_id(const std::string& tag, int n) {
        return "cvsb_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(n);
    }
    std::string id_;
    std::filesystem::path dir_;
    std::string fifo_;
    std::string module_;
    pid_t feeder_ = -1;
};

#define REQUIRE_DAEMON()                                                                     \
    do {                                                                                     \
        if (!daemon_available()) GTEST_SKIP() << "no test PulseAudio daemon (PULSE_SERVER)"; \
        if (!std::filesystem::exists(feeder_path())) GTEST_SKIP() << "fifo_feeder not built"; \
    } while (0)

TEST(PulseAudioHost, ListsVirtualMicsWithTheirChannelCountsNativeRatesOnlyAndNoMonitors) {
    REQUIRE_DAEMON();
    VirtualMic mono("list1", 1, "mono", false);
    VirtualMic quad("list4", 4, "front-left,front-right,rear-left,rear-right", false);
    VirtualMic cd("list441", 1, "mono", false, 44100);  // would go through the server's resampler
    ASSERT_TRUE(mono.ok() && quad.ok() && cd.ok());
    // An output's monitor source is no input device.
    const std::string sink = run("pactl load-module module-null-sink sink_name=cvsb_null_" + std::to_string(getpid()));

    auto host = platform::make_default_audio_host();
    auto rows = capture::list_input_devices(*host, 48000);
    std::optional<capture::InputDeviceInfo> m, q, c;
    for (const auto& r : rows) {
        if (r.name == mono.description) m = r;
        if (r.name == quad.description) q = r;
        if (r.name == cd.description) c = r;
        EXPECT_EQ(r.name.find(".monitor"), std::string::npos) << r.name;
        EXPECT_EQ(r.name.find("Monitor of"), std::string::npos) << r.name;
    }
    ASSERT_TRUE(m && q && c);
    EXPECT_EQ(*m, (capture::InputDeviceInfo{mono.description, std::nullopt, 1, true}));
    EXPECT_EQ(*q, (capture::InputDeviceInfo{quad.description, std::nullopt, 4, true}));
    // It says the rate it runs at, and how the server that runs it (PulseAudio,
    // or PipeWire serving its clients) is set to 48000 Hz.
    const auto server = run("pactl info").find("on PipeWire") != std::string::npos ? platform::SoundServer::PipeWire
                                                                                      : platform::SoundServer::PulseAudio;
    EXPECT_EQ(*c, (capture::InputDeviceInfo{cd.description,
                                   "device " + cd.description + " doesn't support 1ch @ 48000 Hz F32 — it runs at 44100 Hz; " +
                                       platform::input_rate_fix(48000, server),
                                   0, false, "44100 Hz"}));
    if (!sink.empty()) run("pactl unload-module " + sink);
}

// PulseAudio's sine source holds its samples for a fixed 2 s and hands them over
// at once, whatever the stream asks for. Listed, it says so through its latency;
// suspended, only an open does.
TEST(PulseAudioHost, SourceOfTwoSecondBlocksIsNotUsableListedOrOpened) {
    REQUIRE_DAEMON();
    const std::string name = "cvsb_sine_" + std::to_string(getpid());
    const std::string description = "Test Sine " + std::to_string(getpid());
    const std::string module = run("pactl load-module module-sine-source source_name=" + name +
                                   " rate=48000 \"source_properties=\\\"device.description='" + description +
                                   "'\\\"\"");
    if (module.empty()) GTEST_SKIP() << "this server has no module-sine-source";
    struct Unload {
        std::string module;
        ~Unload() { run("pactl unload-module " + module); }
    } unload{module};
    const std::string reason =
        "device " + description + " delivers its samples in 2 s blocks; the live analysis needs them at least every 250 ms";
    auto host = platform::make_default_audio_host();
    auto row = [&]() -> std::optional<capture::InputDeviceInfo> {
        for (auto& r : capture::list_input_devices(*host, 48000)) {
            if (r.name == description) return r;
        }
        return std::nullopt;
    };

    auto listed = row();
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (capture::InputDeviceInfo{description, reason, 1, false}));

    run("pactl suspend-source " + name + " 1");
    listed = row();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->usable) << "a suspended source reports no latency";
    // The capture refuses it, in the same words.
    capture::CaptureConfig config;
    config.device_names = std::vector<std::string>{description};
    logging::start_capture();
    EXPECT_FALSE(capture::start_capture(*host, config).ok());
    const std::string log = logging::end_capture();
    EXPECT_NE(log.find("mic failed to open — skipping device=\"" + description + "\" error=" + reason),
              std::string::npos)
        << log;
    run("pactl suspend-source " + name + " 0");
}

TEST(PulseAudioHost, OneMicDeliversEverySampleInOrder) {
    REQUIRE_DAEMON();
    VirtualMic mic("mono", 1, "mono", true);
    ASSERT_TRUE(mic.ok());
    expect_one_mic_delivers_every_sample(*platform::make_default_audio_host(), mic.description, false);
}

TEST(PulseAudioHost, FourChannelInterfaceDeinterleavesExactly) {
    REQUIRE_DAEMON();
    VirtualMic box("quad", 4, "front-left,front-right,rear-left,rear-right", true);
    ASSERT_TRUE(box.ok());
    expect_interface_deinterleaves_exactly(*platform::make_default_audio_host(), box.description);
}

TEST(PulseAudioHost, SharedStreamFeedsEachSlotItsOwnInput) {
    REQUIRE_DAEMON();
    VirtualMic box("shared", 4, "front-left,front-right,rear-left,rear-right", true);
    ASSERT_TRUE(box.ok());
    expect_shared_stream_feeds_each_slot(*platform::make_default_audio_host(), box.description);
}

// The kernel names of this process's threads called `name`.
std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

// The voluntary context switches of this process's thread called `name`.
std::uint64_t switches_of(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name) continue;
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
        }
    }
    return 0;
}

// The server's clients recording from the named sources, one per recording
// stream (pactl's short lists: a source output's source and client indices).
std::vector<std::string> recording_clients(const std::vector<std::string>& sources) {
    std::map<std::string, std::string> name_of;
    std::istringstream listed(run("pactl list short sources"));
    for (std::string line; std::getline(listed, line);) {
        std::istringstream f(line);
        std::string index, name;
        if (f >> index >> name) name_of[index] = name;
    }
    std::vector<std::string> clients;
    std::istringstream outputs(run("pactl list short source-outputs"));
    for (std::string line; std::getline(outputs, line);) {
        std::istringstream f(line);
        std::string index, source, client;
        if (!(f >> index >> source >> client)) continue;
        if (std::find(sources.begin(), sources.end(), name_of[source]) != sources.end()) clients.push_back(client);
    }
    return clients;
}

// Four mics whose feeders hand the server a period every 5 ms: the capture thread
// still sleeps about once a capture period for all of them, not once a fragment
// per stream, and hands every sample over in order. On PipeWire each stream is a
// client of the server of its own: PipeWire's PulseAudio service holds a
// stream's samples back while anything is queued for its client, so the streams
// of one client would go quiet by turns for most of a second. On PulseAudio they
// share one client, which the server sends every stream's samples in turn.
TEST(PulseAudioHost, OneWakeAPeriodForEveryStreamOneClientOrEachItsOwn) {
    REQUIRE_DAEMON();
    std::vector<std::unique_ptr<VirtualMic>> mics;
    capture::CaptureConfig config;
    config.n_channels = 4;
    config.device_names = std::vector<std::string>{};
    for (int i = 0; i < 4; ++i) {
        mics.push_back(std::make_unique<VirtualMic>("batch", 1, "mono", true));
        ASSERT_TRUE(mics.back()->ok());
        config.device_names->push_back(mics.back()->description);
    }
    auto host = platform::make_default_audio_host();
    auto capture = start_capture(*host, config);
    ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
    auto rings = take_slot_ring_consumers(capture->slots);
    collect(rings[0], 4800);  // running
    std::vector<std::string> sources;
    for (const auto& m : mics) sources.push_back(m->name());
    auto clients = recording_clients(sources);
    EXPECT_EQ(clients.size(), 4u);
    std::sort(clients.begin(), clients.end());
    if (run("pactl info").find("on PipeWire") != std::string::npos) {
        EXPECT_EQ(std::unique(clients.begin(), clients.end()) - clients.begin(), 4) << "one client per stream";
    } else {
        EXPECT_EQ(std::unique(clients.begin(), clients.end()) - clients.begin(), 1) << "one client for the capture";
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto s0 = switches_of("cvsb-capture");
    std::vector<std::vector<float>> got(rings.size());
    std::vector<float> buf(4096);
    const auto deadline = t0 + 20s;
    for (bool done = false; !done && std::chrono::steady_clock::now() < deadline;) {
        done = true;
        for (std::size_t i = 0; i < rings.size(); ++i) {
            const std::size_t n = rings[i].pop(buf.data(), buf.size());
            got[i].insert(got[i].end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            done = done && got[i].size() >= 48000;
        }
        std::this_thread::sleep_for(5ms);
    }
    const auto periods = (std::chrono::steady_clock::now() - t0) / platform::kCapturePeriod;
    const auto sleeps = switches_of("cvsb-capture") - s0;
    // One per period, a few more for the once-a-second timing readings; a wake
    // per fragment per stream would be 800 a second.
    EXPECT_LE(sleeps, static_cast<std::uint64_t>(periods) * 3 / 2 + 10) << "periods: " << periods;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_GE(got[i].size(), 48000u) << i;
        EXPECT_EQ(breaks_in(got[i], 1), 0u) << i;
    }
}

TEST(PulseAudioHost, SilentSourceStopsAndVanishingSourceReportsAnError) {
    REQUIRE_DAEMON();
    VirtualMic silent("silent", 1, "mono", false);  // no writer: delivers nothing at all
    VirtualMic fed("vanish", 1, "mono", true);
    ASSERT_TRUE(silent.ok() && fed.ok());
    auto host = platform::make_default_audio_host();
    capture::CaptureConfig config;
    config.n_channels = 2;
    config.device_names = std::vector<std::string>{silent.description, fed.description};
    auto capture = start_capture(*host, config);
    ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
    ASSERT_EQ(capture->slots.size(), 2u);
    EXPECT_EQ(threads_named("cvsb-capture"), 1u) << "the streams of a capture share one capture thread";

    auto status = capture->slot_statuses->at(1);
    fed.stop_feeder();
    fed.unload();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!read_last_error_text(*status) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(read_last_error_text(*status).has_value());
    EXPECT_EQ(capture->timing_cells->at(0)->delivered.load(), 0u);
    EXPECT_TRUE(capture->slot_statuses->at(1)->stream_failed);
    EXPECT_FALSE(capture->slot_statuses->at(0)->stream_failed);
    capture = Error("stopped");  // must return although one stream never delivered
    EXPECT_EQ(threads_named("cvsb-capture"), 0u) << "the last stream takes the capture thread down";
}

// A PulseAudio daemon of the test's own, the one this process's clients use while
// it lives, so that it can be held still (a server waiting for a busy core) or
// ended without touching the tests that share the environment's daemon.
class PrivateDaemon {
public:
    PrivateDaemon() {
        dir_ = std::filesystem::temp_directory_path() / ("cvsb-daemon-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "runtime");
        std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
        const auto socket = (dir_ / "native").string();
        std::ofstream(dir_ / "daemon.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                          << socket << "\n";
        const std::string home = "HOME=" + (dir_ / "home").string();
        const std::string runtime = "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string();
        // Off any session bus: a daemon there takes the server's bus name, which a
        // second one (another test's) cannot have and so would not start.
        std::vector<const char*> env = {home.c_str(), runtime.c_str(), "DBUS_SESSION_BUS_ADDRESS=disabled:"};
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            if (!v.starts_with("HOME=") && !v.starts_with("XDG_RUNTIME_DIR=") &&
                !v.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !v.starts_with("DISPLAY=")) {
                env.push_back(*e);
            }
        }
        env.push_back(nullptr);
        const std::string script = (dir_ / "daemon.pa").string();
        const std::string log = "--log-target=file:" + (dir_ / "log").string();
        std::vector<const char*> argv = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                         "--system=no", "-n", "-F", script.c_str(), log.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, const_cast<char* const*>(argv.data()),
                         const_cast<char* const*>(env.data())) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ < 0) return;
        if (const char* old = std::getenv("PULSE_SERVER")) old_server_ = old;
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (std::filesystem::exists(socket) && std::system("pactl info >/dev/null 2>&1") == 0) {
                up_ = true;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    ~PrivateDaemon() {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            end();
        }
        if (old_server_) {
            setenv("PULSE_SERVER", old_server_->c_str(), 1);
        } else {
            unsetenv("PULSE_SERVER");
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool up() const { return up_; }
    std::string socket() const { return (dir_ / "native").string(); }
    void hold() { kill(pid_, SIGSTOP); }
    void go_on() { kill(pid_, SIGCONT); }
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    bool up_ = false;
    std::optional<std::string> old_server_;
};

// The listed devices named by the mics, in their order.
std::vector<std::unique_ptr<AudioDevice>> listed(AudioHost& host,
                                                 const std::vector<std::unique_ptr<VirtualMic>>& mics) {
    std::vector<std::unique_ptr<AudioDevice>> out(mics.size());
    auto all = host.input_devices();
    if (!all) return {};
    for (auto& d : *all) {
        const auto name = d->name();
        for (std::size_t i = 0; i < mics.size(); ++i) {
            if (name && *name == mics[i]->description) out[i] = std::move(d);
        }
    }
    if (std::any_of(out.begin(), out.end(), [](const auto& d) { return !d; })) return {};
    return out;
}

// Connections of other programs that fill the listening socket's queue of a
// server that takes none (held still): as many as the kernel queues.
class QueueFiller {
public:
    explicit QueueFiller(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        for (int i = 0; i < 64; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                full_ = errno == EAGAIN;
                ::close(fd);
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~QueueFiller() {
        for (int fd : fds_) ::close(fd);
    }
    bool full() const { return full_; }

private:
    std::vector<int> fds_;
    bool full_ = false;
};

struct OpenResult {
    std::unique_ptr<AudioStream> stream;
    std::string error;  // empty when it opened and plays
};

// Every device's stream built and started side by side, as a capture does.
std::vector<OpenResult> open_all(std::vector<std::unique_ptr<AudioDevice>>& devices, const StreamSettings& settings) {
    std::vector<OpenResult> results(devices.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        threads.emplace_back([&, i] {
            auto stream = devices[i]->build_input_stream(
                settings, [](std::span<const float>, const CallbackInfo&) {}, [](const std::string&) {});
            if (!stream) {
                results[i].error = stream.error().chain_text();
                return;
            }
            if (auto st = (*stream)->play(); !st) {
                results[i].error = st.error().chain_text();
                return;
            }
            results[i].stream = std::move(*stream);
        });
    }
    for (auto& t : threads) t.join();
    return results;
}

#define REQUIRE_PRIVATE_DAEMON(daemon)                                                                   \
    do {                                                                                                 \
        if (std::system("command -v pulseaudio >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pulseaudio"; \
        ASSERT_TRUE((daemon).up()) << "the private PulseAudio daemon did not start";                     \
    } while (0)

// A server that takes no connection for a moment (it waits for a busy core)
// while other programs' connects fill its listening socket's queue and a
// capture opens 18 mics side by side: the capture's connects are refused.
// Every mic opens once the server goes on.
TEST(PulseAudioHost, EveryMicOpensAfterTheServerRefusedConnectsForAMoment) {
    PrivateDaemon daemon;
    REQUIRE_PRIVATE_DAEMON(daemon);
    std::vector<std::unique_ptr<VirtualMic>> mics;
    for (int i = 0; i < 18; ++i) {
        mics.push_back(std::make_unique<VirtualMic>("busy", 1, "mono", false));
        ASSERT_TRUE(mics.back()->ok());
    }
    auto host = make_default_audio_host();
    auto devices = listed(*host, mics);
    ASSERT_EQ(devices.size(), mics.size());

    daemon.hold();
    QueueFiller others(daemon.socket());
    ASSERT_TRUE(others.full());
    std::thread go_on([&] {
        std::this_thread::sleep_for(300ms);
        daemon.go_on();
    });
    const auto deadline = capture::side_by_side_deadline(host->now(), devices.size());
    auto opened = open_all(devices, capture::stream_settings(1, 48000, deadline));
    go_on.join();
    for (std::size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i].error, "") << "mic " << i;
    std::vector<std::string> sources;
    for (const auto& m : mics) sources.push_back(m->name());
    EXPECT_EQ(recording_clients(sources).size(), mics.size());
}

// A server gone after the listing refuses every connect: the open tries again
// only until the time given to a server that answers nothing, and names the
// refusal.
TEST(PulseAudioHost, OpenAtAServerGoneAfterTheListingGivesUpAtTheSilentDeadline) {
    PrivateDaemon daemon;
    REQUIRE_PRIVATE_DAEMON(daemon);
    VirtualMic mic("gone", 1, "mono", false);
    ASSERT_TRUE(mic.ok());
    auto host = make_default_audio_host();
    auto all = host->input_devices();
    ASSERT_TRUE(all.ok());
    std::unique_ptr<AudioDevice> device;
    for (auto& d : *all) {
        const auto name = d->name();
        if (name && *name == mic.description) device = std::move(d);
    }
    ASSERT_TRUE(device);
    mic.unload();
    daemon.end();

    const auto t0 = host->now();
    StreamSettings settings{1, 48000, t0 + 60s, t0 + 300ms};
    auto stream = device->build_input_stream(settings, [](std::span<const float>, const CallbackInfo&) {},
                                             [](const std::string&) {});
    ASSERT_FALSE(stream.ok());
    EXPECT_NE(stream.error().chain_text().find("Connection refused"), std::string::npos) << stream.error().chain_text();
    EXPECT_LT(host->now() - t0, 30s) << "waited for the whole deadline";
}

}  // namespace
}  // namespace cvsb::platform
