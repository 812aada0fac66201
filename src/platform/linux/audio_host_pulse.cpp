// The Linux audio host on the PulseAudio client library (also served by PipeWire).
// Enumeration uses a short-lived context on a thread of its own, abandoned at a
// deadline, so every call sees the sources as they are now and none can hold
// its caller. The streams built through one host share one main loop while any
// of them lives: its thread ("cvsb-capture") is the capture thread of the whole
// capture, runs every stream's data and error callbacks and wakes once a capture
// period for all of them. On PulseAudio they share one context (one server
// connection) on that loop. On PipeWire each stream has a context of its own:
// PipeWire's PulseAudio service sends a recording stream's samples only at a
// cycle that finds its client's outgoing queue empty, so the streams of one
// client starve each other, each going quiet for up to most of a second while
// the server holds its samples.
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/audio_host.hpp"
#include "platform/audio_host_shared.hpp"
#include "platform/linux/pulse_sources.hpp"
#include "platform/thread_name.hpp"

namespace cvsb::platform {
namespace {

using namespace std::chrono_literals;

// Frames per fragment the server hands over at most. The analysis steps 4096
// samples and sends a record every 100 ms, so it needs no finer grain than this;
// a shorter fragment costs the server a message per stream, a longer one delays
// the meters.
constexpr std::uint32_t kFragmentFrames = 1024;
constexpr const char* kClientName = "corvella-sonobridge";
// A refused connect of the capture is tried again after a pause this long at
// first, doubling up to the longest, each stretched by up to half again so that
// the opens refused together do not all come back together.
constexpr std::chrono::milliseconds kRefusedFirstPause{5};
constexpr std::chrono::milliseconds kRefusedLongestPause{160};
// The server's reading of a stream's timing is asked for this often.
constexpr auto kTimingEvery = 1s;
// A reading this far from the frame count's date resets it (frames lost on the
// way); nearer ones move it an eighth of the way.
constexpr std::chrono::nanoseconds kTimingReset = 100ms;

std::string context_error(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

// A server connection; without shared memory its samples come through the
// socket. A connection with shared memory maps the server's memory pool, and
// the pages of the blocks it reads stay in the program's resident size as the
// server's blocks move around the pool: one mapping a stream would add up to
// tens of MiB over minutes.
pa_context* new_context(pa_mainloop_api* api, bool shared_memory) {
    pa_proplist* props = pa_proplist_new();
    if (!props) return nullptr;
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kClientName);
    if (!shared_memory) pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
    pa_context* c = pa_context_new_with_proplist(api, nullptr, props);
    pa_proplist_free(props);
    return c;
}

// Lock held where the context is on a loop of ours.
void drop_context(pa_context*& c) {
    if (!c) return;
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
    c = nullptr;
}

// Whether the streams of a capture share one connection. PulseAudio sends the
// samples of all of a connection's recording streams in turn; PipeWire's
// PulseAudio service holds a stream's back while anything is queued for its
// client.
bool shares_connection(SoundServer server) { return server != SoundServer::PipeWire; }

struct SourceInfo {
    std::string pa_name;  // the server's source name, used to connect
    std::string name;     // what the program calls the device
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;  // the source's own rate
    pa_channel_map map{};
    // A source of fixed latency holds its samples that long and may hand them
    // over at once (a sine source: 2 s); none for one that adapts to its
    // streams, or while suspended (it then reports no latency).
    std::optional<std::uint32_t> block_frames;
    SoundServer server = SoundServer::PulseAudio;  // or PipeWire serving PulseAudio's clients
};

// ---------------------------------------------------------------- enumeration

class Enumeration {
public:
    Enumeration() : ml_(pa_mainloop_new()) {}
    ~Enumeration() {
        if (ctx_) {
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (ml_) pa_mainloop_free(ml_);
    }

    Status connect() {
        if (!ml_) return Error("create audio main loop");
        ctx_ = new_context(pa_mainloop_get_api(ml_), false);
        if (!ctx_) return Error("create audio context");
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return Error(context_error(ctx_)).context("connect to the audio server");
        }
        auto st = run_until([&] {
            auto s = pa_context_get_state(ctx_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!st) return std::move(st).context("connect to the audio server");
        if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
            return Error(context_error(ctx_)).context("connect to the audio server");
        }
        return {};
    }

    // The input sources (monitors of outputs left out) and the default source's name.
    Result<std::vector<SourceInfo>> sources(std::string* default_source) {
        struct Collect {
            std::vector<SourceInfo> list;
            std::vector<ServerSource> labels;
            std::string default_name;
            SoundServer server = SoundServer::PulseAudio;
            int pending = 2;
        } c;
        auto on_source = [](pa_context*, const pa_source_info* i, int eol, void* ud) {
            auto* c = static_cast<Collect*>(ud);
            if (eol != 0) {
                --c->pending;
                return;
            }
            if (!i || i->monitor_of_sink != PA_INVALID_INDEX) return;
            SourceInfo s;
            s.pa_name = i->name ? i->name : "";
            s.channels = i->sample_spec.channels;
            s.rate = i->sample_spec.rate;
            s.map = i->channel_map;
            if (!(i->flags & PA_SOURCE_DYNAMIC_LATENCY) && i->configured_latency > 0) {
                s.block_frames = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(i->configured_latency * s.rate / PA_USEC_PER_SEC, UINT32_MAX));
            }
            c->labels.push_back(ServerSource{s.pa_name, i->description ? i->description : ""});
            c->list.push_back(std::move(s));
        };
        auto on_server = [](pa_context*, const pa_server_info* i, void* ud) {
            auto* c = static_cast<Collect*>(ud);
            if (i && i->default_source_name) c->default_name = i->default_source_name;
            // PipeWire names itself "PulseAudio (on PipeWire 0.3.65)".
            if (i && i->server_name && std::strstr(i->server_name, "PipeWire")) c->server = SoundServer::PipeWire;
            --c->pending;
        };
        pa_operation* a = pa_context_get_source_info_list(ctx_, on_source, &c);
        pa_operation* b = pa_context_get_server_info(ctx_, on_server, &c);
        if (!a || !b) {
            if (a) pa_operation_unref(a);
            if (b) pa_operation_unref(b);
            return Error(context_error(ctx_)).context("list audio sources");
        }
        auto st = run_until([&] { return c.pending == 0 || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)); });
        pa_operation_cancel(a);
        pa_operation_cancel(b);
        pa_operation_unref(a);
        pa_operation_unref(b);
        CVSB_TRY_VOID(std::move(st).context("list audio sources"));
        if (c.pending != 0) return Error(context_error(ctx_)).context("list audio sources");

        const auto names = name_sources(c.labels);
        for (std::size_t k = 0; k < c.list.size(); ++k) {
            c.list[k].name = names[k];
            c.list[k].server = c.server;
        }
        if (default_source) *default_source = c.default_name;
        return std::move(c.list);
    }

private:
    template <class Pred>
    Status run_until(Pred done) {
        const auto deadline = MonoClock::now() + kAudioServerTimeout;
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - MonoClock::now());
            if (left <= 0us) return err_no_answer();
            if (pa_mainloop_prepare(ml_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(ml_) < 0 ||
                pa_mainloop_dispatch(ml_) < 0) {
                return Error("audio main loop failed");
            }
        }
        return {};
    }

    pa_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
};

struct Listing {
    std::vector<SourceInfo> sources;
    std::string default_source;
};

// On a context and main loop of its own, on a thread of its own: a main loop
// that gets stuck inside the library (a server that drops us mid-dispatch) is
// left behind at the deadline, and the next enumeration connects afresh.
Result<Listing> enumerate_sources() {
    return call_with_deadline<Listing>(
        []() -> Result<Listing> {
            Enumeration e;
            CVSB_TRY_VOID(e.connect());
            Listing l;
            CVSB_TRY(l.sources, e.sources(&l.default_source));
            return l;
        },
        MonoClock::now() + kEnumerationTimeout);
}

// ---------------------------------------------------------------- the capture connection

class PulseStream;

// What the capture thread touches: the main loop, the shared context (on
// PulseAudio) and the lock around them (and around the streams' own contexts
// on it). The thread holds its own share, so a thread that stays inside the
// library (a dispatch that never ends) keeps it alive while everybody else
// gives up on it; the thread frees the library's objects itself when it is
// asked to end.
struct CaptureLoop {
    using Lock = std::unique_lock<std::timed_mutex>;

    pa_mainloop* ml = nullptr;
    pa_context* ctx = nullptr;  // the streams' one connection, where they share one
    int wake_fd = -1;
    std::atomic<int> attention{0};  // threads waiting for the server
    std::atomic<bool> quit{false};
    bool finished = false;          // guarded by mu: the loop thread is leaving
    bool failed = false;            // guarded by mu: the main loop cannot go on
    MonoTime next_period{};         // loop thread only

    std::timed_mutex mu;
    Lock* loop_lock = nullptr;               // the loop thread's hold of mu
    std::condition_variable_any answered;    // with mu: the loop dispatched
    int waiters = 0;                         // guarded by mu
    bool opens_answered = false;             // guarded by mu: the server answered a stream's open
    std::vector<PulseStream*> streams;       // guarded by mu: the streams on ctx

    ~CaptureLoop() {
        drop_context(ctx);
        if (ml) pa_mainloop_free(ml);
        if (wake_fd >= 0) close(wake_fd);
    }

    void run() {
        set_thread_name(kCaptureThreadName);
        Lock lock(mu);
        loop_lock = &lock;
        while (!quit.load()) {
            if (pa_mainloop_iterate(ml, 1, nullptr) < 0) {
                // The loop cannot go on; its objects stay until it is asked to end.
                failed = true;
                answered.notify_all();
                answered.wait(lock, [&] { return quit.load(); });
                break;
            }
            if (waiters > 0) answered.notify_all();
        }
        loop_lock = nullptr;
        finished = true;
        answered.notify_all();
    }

    // Ends a sleep of the loop at once.
    void poke() {
        if (wake_fd < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
    }

    static int poll_func(pollfd* fds, unsigned long n, int timeout_ms, void* ud) {
        auto* self = static_cast<CaptureLoop*>(ud);
        self->loop_lock->unlock();
        const int r = self->poll_batched(fds, n, timeout_ms);
        self->loop_lock->lock();
        return r;
    }

    // What the loop waits on. While nothing is ready, it sleeps until the next
    // period (or the loop's own next timer), waking early only for another
    // thread that needs the server's answer: whatever the server sends meanwhile
    // waits in the socket and is handed over in one go.
    int poll_batched(pollfd* fds, unsigned long n, int timeout_ms) {
        if (attention.load() > 0) return ::poll(fds, n, timeout_ms);
        const int ready = ::poll(fds, n, 0);
        if (ready != 0) return ready;
        const auto now = MonoClock::now();
        if (next_period <= now) {
            next_period = next_period + kCapturePeriod > now ? next_period + kCapturePeriod : now + kCapturePeriod;
        }
        auto until = next_period;
        if (timeout_ms >= 0) until = std::min(until, now + std::chrono::milliseconds(timeout_ms));
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
        if (left > 0) {
            pollfd own{wake_fd, POLLIN, 0};
            const timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
            if (::ppoll(&own, 1, &ts, nullptr) > 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto r = read(wake_fd, &count, sizeof count);
            }
        }
        return ::poll(fds, n, 0);
    }

    static void on_context_state(pa_context* c, void* ud);
};

// ---------------------------------------------------------------- the capture connection

// One main loop, shared by the streams of a capture (on one context, or each on
// a context of its own), run by a thread of our own: it hands over everything
// the server has sent for every stream, then sleeps until the next capture
// period for all of them together, so the capture thread wakes once a period
// however many streams there are. While another thread waits for an answer of
// the server (a stream being opened or started), the loop polls as usual, so
// opens take no longer than the server. The loop thread holds the lock except
// while it sleeps; other threads take it around every libpulse call, and never
// wait for it past a deadline: a loop stuck inside the library holds nobody
// else. The last stream to go asks the loop to end; the loop thread frees the
// loop and the shared context itself.
class CaptureConnection {
public:
    using Lock = CaptureLoop::Lock;

    // With the streams' one connection where `server` has them share one.
    static Result<std::shared_ptr<CaptureConnection>> open(SoundServer server, std::optional<MonoTime> silent,
                                                           MonoTime deadline) {
        auto loop = std::make_shared<CaptureLoop>();
        loop->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (loop->wake_fd < 0) return Error(std::strerror(errno)).context("create the capture thread's event");
        loop->ml = pa_mainloop_new();
        if (!loop->ml) return Error("create audio main loop");
        pa_mainloop_set_poll_func(loop->ml, &CaptureLoop::poll_func, loop.get());
        std::thread thread;
        try {
            thread = std::thread([loop] { loop->run(); });
        } catch (const std::system_error& e) {
            return Error(e.what()).context("start audio main loop");
        }
        const bool shared = shares_connection(server);
        std::shared_ptr<CaptureConnection> c(new CaptureConnection(std::move(loop), std::move(thread), shared));
        if (!shared) return c;
        Lock lock = c->lock_by(deadline);
        if (!lock.owns_lock()) {
            return Error("the audio server did not answer in time").context("connect to the audio server");
        }
        CVSB_TRY_VOID(c->connect_context(lock, c->loop_->ctx, true, &CaptureLoop::on_context_state, c->loop_.get(),
                                         silent, deadline)
                          .context("connect to the audio server"));
        return c;
    }

    // Asks the loop to end and waits for its thread, which then ends the
    // connection; a thread stuck inside the library is left with what it holds.
    ~CaptureConnection() {
        const auto deadline = MonoClock::now() + kLockWait;
        Lock lock = lock_by(deadline);
        loop_->quit = true;
        loop_->answered.notify_all();
        bool finished = false;
        if (lock.owns_lock()) {
            loop_->poke();
            pa_mainloop_wakeup(loop_->ml);  // a poll on the server's socket too
            finished = loop_->answered.wait_until(lock, deadline, [&] { return loop_->finished; });
            lock.unlock();
        }
        if (finished) {
            thread_.join();
        } else {
            loop_->poke();
            pa_mainloop_wakeup(loop_->ml);
            thread_.detach();
        }
    }

    // The lock, or none when the loop holds it past the deadline.
    Lock lock_by(MonoTime deadline) {
        Lock lock(loop_->mu, std::defer_lock);
        (void)lock.try_lock_until(deadline);
        return lock;
    }
    // With the lock held.
    bool usable(SoundServer server) const {
        if (loop_->failed || shared_ != shares_connection(server)) return false;
        return !shared_ || (loop_->ctx && pa_context_get_state(loop_->ctx) == PA_CONTEXT_READY);
    }
    // The streams' one connection; none where each has its own.
    pa_context* shared_context() const { return shared_ ? loop_->ctx : nullptr; }
    void attach(PulseStream* s) { loop_->streams.push_back(s); }
    void detach(PulseStream* s) { std::erase(loop_->streams, s); }

    // A connection to the server on the loop, waited for as an open is. The
    // server's listening socket holds only a few connections it has not taken
    // yet (PulseAudio's 5): the streams of a capture opened side by side, or
    // other programs starting beside us, overflow it while the server waits for
    // a busy core, and the library reports the connect as refused. The devices
    // were listed by the server a moment ago, so a refusal is tried again, with
    // a growing pause, for as long as the open may wait.
    Status connect_context(Lock& lock, pa_context*& ctx, bool shared_memory, pa_context_notify_cb_t on_state,
                           void* data, std::optional<MonoTime> silent, MonoTime deadline) {
        std::minstd_rand stretch(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&ctx) >> 3));
        auto pause = std::chrono::duration_cast<std::chrono::microseconds>(kRefusedFirstPause);
        for (;;) {
            ctx = new_context(pa_mainloop_get_api(loop_->ml), shared_memory);
            if (!ctx) return Error("create audio context");
            pa_context_set_state_callback(ctx, on_state, data);
            // A local socket's refusal comes at once, from the connect call itself.
            if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
                Status st = wait_for_answer(lock, silent, deadline, [&] {
                    auto s = pa_context_get_state(ctx);
                    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
                });
                if (!st) {
                    drop_context(ctx);
                    return st;
                }
                if (pa_context_get_state(ctx) == PA_CONTEXT_READY) return {};
            }
            const int code = pa_context_errno(ctx);
            Error failed(context_error(ctx));
            drop_context(ctx);
            const auto next = MonoClock::now() + pause + pause * (stretch() % 512) / 1024;
            if (code != PA_ERR_CONNECTIONREFUSED || next >= open_limit(silent, deadline)) return failed;
            (void)loop_->answered.wait_until(lock, next, [] { return false; });  // the loop goes on meanwhile
            pause = std::min<std::chrono::microseconds>(pause * 2, kRefusedLongestPause);
        }
    }

    // Waits with the lock held until `done` or the deadline; the loop answers
    // the server at once meanwhile.
    template <class Pred>
    Status wait(Lock& lock, MonoTime deadline, Pred done) {
        loop_->attention.fetch_add(1);
        loop_->poke();
        ++loop_->waiters;
        const bool ok = loop_->answered.wait_until(lock, deadline, done);
        --loop_->waiters;
        loop_->attention.fetch_sub(1);
        if (!ok) return Error("the audio server did not answer in time");
        return {};
    }

    // As wait, for an answer to an open: until `silent` it also ends once the
    // server has answered any open on the connection, and a server that has
    // answered none by then is not waited for any longer.
    template <class Pred>
    Status wait_for_answer(Lock& lock, std::optional<MonoTime> silent, MonoTime deadline, Pred done) {
        if (silent && *silent < deadline) {
            Status st = wait(lock, *silent, [&] { return done() || loop_->opens_answered; });
            if (done()) return {};
            if (!loop_->opens_answered) return st ? Status(Error("the audio server did not answer in time")) : st;
        }
        return wait(lock, deadline, done);
    }
    // Lock held.
    void note_answer() { loop_->opens_answered = true; }

    // How long an open may go on trying (lock held): `silent` while the server
    // has answered no open on the connection, else the deadline.
    MonoTime open_limit(std::optional<MonoTime> silent, MonoTime deadline) const {
        return silent && *silent < deadline && !loop_->opens_answered ? *silent : deadline;
    }

    // How long a stream going away or a look at the connection waits for the lock.
    static constexpr std::chrono::seconds kLockWait{2};

private:
    CaptureConnection(std::shared_ptr<CaptureLoop> loop, std::thread thread, bool shared)
        : loop_(std::move(loop)), thread_(std::move(thread)), shared_(shared) {}

    std::shared_ptr<CaptureLoop> loop_;
    std::thread thread_;
    bool shared_;  // the streams share the loop's context
};

// ---------------------------------------------------------------- stream

// One capture stream on the connection. Its callbacks run on the loop thread
// with the stream as their data, so it lives until it has been taken off the
// connection under the lock (close); a stream that cannot be taken off (the
// loop is stuck inside the library) is never freed.
class PulseStream {
public:
    static Result<std::unique_ptr<PulseStream>> create(std::shared_ptr<CaptureConnection> conn, const SourceInfo& src,
                                                       const StreamSettings& settings, MonoTime deadline,
                                                       DataCallback on_data, ErrorCallback on_error) {
        if (settings.channels == 0 || settings.channels > PA_CHANNELS_MAX) {
            return Error(fmt::format("unsupported channel count {}", settings.channels));
        }
        std::unique_ptr<PulseStream> s(
            new PulseStream(std::move(conn), settings, deadline, std::move(on_data), std::move(on_error)));
        auto lock = s->conn_->lock_by(deadline);
        if (!lock.owns_lock()) {
            return Error("the audio server did not answer in time").context("connect capture stream to " + src.pa_name);
        }
        Status st = s->connect_locked(lock, src);
        if (st) {
            s->live_ = true;  // failures during the open are the open's error, not the callback's
        } else {
            s->take_off_locked();
        }
        lock.unlock();
        CVSB_TRY_VOID(std::move(st));
        return s;
    }

    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;
    ~PulseStream() = default;  // after close(), or a failed create

    // Takes the stream off the connection; false when the lock could not be
    // had in time (the stream must then never be freed).
    bool close() {
        auto lock = conn_->lock_by(MonoClock::now() + CaptureConnection::kLockWait);
        if (!lock.owns_lock()) return false;
        take_off_locked();
        lock.unlock();
        conn_.reset();  // the last stream takes the connection down, outside its lock
        return true;
    }

    Status play() {
        auto lock = conn_->lock_by(deadline_);
        if (!lock.owns_lock()) return Error("the audio server did not answer in time");
        corked_result_ = -1;
        pa_operation* op = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* ud) { static_cast<PulseStream*>(ud)->corked_result_ = success ? 1 : 0; },
            this);
        Status result;
        if (!op) {
            result = Error(context_error(ctx_));
        } else {
            auto st = conn_->wait_for_answer(lock, settings_.silent_deadline, deadline_, [&] {
                return corked_result_ >= 0 || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
            });
            pa_operation_unref(op);
            if (!st) {
                result = std::move(st);
            } else if (corked_result_ != 1) {
                result = Error(context_error(ctx_));
            } else {
                request_timing();  // dates the first frames
            }
        }
        return result;
    }

    std::uint64_t discontinuities() const { return holes_.load(std::memory_order_relaxed); }
    std::optional<std::chrono::nanoseconds> delivery_period() const { return delivery_period_; }

    // Loop thread, lock held.
    void report(const std::string& text) {
        if (stopping_ || reported_ || !live_) return;
        reported_ = true;
        if (on_error_) on_error_(text);
    }

private:
    // Lock held.
    void take_off_locked() {
        stopping_ = true;
        if (timing_op_) {
            pa_operation_cancel(timing_op_);
            pa_operation_unref(timing_op_);
            timing_op_ = nullptr;
        }
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (own_context_) {
            drop_context(ctx_);
        } else if (ctx_) {
            conn_->detach(this);
            ctx_ = nullptr;
        }
    }

    PulseStream(std::shared_ptr<CaptureConnection> conn, const StreamSettings& settings, MonoTime deadline,
                DataCallback on_data, ErrorCallback on_error)
        : conn_(std::move(conn)),
          settings_(settings),
          deadline_(deadline),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)),
          frame_bytes_(static_cast<std::size_t>(settings.channels) * sizeof(float)),
          staging_(kFragmentFrames * static_cast<std::size_t>(settings.channels)) {}

    Status connect_locked(CaptureConnection::Lock& lock, const SourceInfo& src) {
        if (pa_context* shared = conn_->shared_context()) {
            ctx_ = shared;
            conn_->attach(this);
        } else {
            own_context_ = true;
            CVSB_TRY_VOID(conn_->connect_context(lock, ctx_, false, &PulseStream::on_context_state, this,
                                                 settings_.silent_deadline, deadline_)
                              .context("connect to the audio server"));
        }
        pa_context* ctx = ctx_;
        pa_sample_spec format{PA_SAMPLE_FLOAT32LE, settings_.sample_rate, static_cast<std::uint8_t>(settings_.channels)};
        // The source's own map: another map for the same count makes the server remix.
        pa_channel_map map = src.map;
        if (map.channels != settings_.channels) pa_channel_map_init_extend(&map, settings_.channels, PA_CHANNEL_MAP_AUX);
        stream_ = pa_stream_new(ctx, "capture", &format, &map);
        if (!stream_) return Error(context_error(ctx)).context("create capture stream");
        pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);

        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = static_cast<std::uint32_t>(kFragmentFrames * frame_bytes_);
        // No timing updates of the library's own: blocks are dated by their count,
        // checked against the server's reading once a second.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_DONT_MOVE | PA_STREAM_NO_REMIX_CHANNELS);
        const std::string what = "connect capture stream to " + src.pa_name;
        if (pa_stream_connect_record(stream_, src.pa_name.c_str(), &attr, flags) < 0) {
            return Error(context_error(ctx)).context(what);
        }
        auto st = conn_->wait_for_answer(lock, settings_.silent_deadline, deadline_, [&] {
            auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        CVSB_TRY_VOID(std::move(st).context(what));
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Error(context_error(ctx)).context(what);
        // With ADJUST_LATENCY the server sizes the fragment to the source's latency:
        // a fixed-latency source that holds its samples for seconds gets a fragment
        // of seconds, whatever was asked.
        if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_); granted && granted->fragsize > 0 &&
                                                                              granted->fragsize != UINT32_MAX) {
            delivery_period_ = duration_of(granted->fragsize / frame_bytes_);
        }
        return {};
    }

    static void on_context_state(pa_context* c, void* ud) {
        auto* self = static_cast<PulseStream*>(ud);
        auto s = pa_context_get_state(c);
        if (s == PA_CONTEXT_READY) self->conn_->note_answer();
        if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) {
            self->report("audio server connection lost: " + context_error(c));
        }
    }

    static void on_stream_state(pa_stream* s, void* ud) {
        auto* self = static_cast<PulseStream*>(ud);
        auto state = pa_stream_get_state(s);
        if (state != PA_STREAM_UNCONNECTED && state != PA_STREAM_CREATING) self->conn_->note_answer();
        if (state == PA_STREAM_FAILED) {
            self->report("capture stream failed: " + context_error(self->ctx_));
        } else if (state == PA_STREAM_TERMINATED) {
            self->report("capture stream ended: the source is gone");
        }
    }

    // Lock held. Asks the server where the stream stands; the answer comes with a
    // later turn of the loop.
    void request_timing() {
        if (timing_op_ || !stream_) return;
        timing_op_ = pa_stream_update_timing_info(stream_, &PulseStream::on_timing, this);
    }

    // The capture time of frame 0 from the server's reading: the frame at the read
    // position was captured `latency` ago. The first reading sets it; later ones
    // pull it gently towards themselves (the source's clock and ours drift apart),
    // or reset it when it is plainly off.
    static void on_timing(pa_stream* s, int success, void* ud) {
        auto* self = static_cast<PulseStream*>(ud);
        if (self->timing_op_) {
            pa_operation_unref(self->timing_op_);
            self->timing_op_ = nullptr;
        }
        pa_usec_t latency = 0;
        int negative = 0;
        if (!success || pa_stream_get_latency(s, &latency, &negative) != 0) return;
        if (negative) latency = 0;
        const MonoTime measured =
            MonoClock::now() - std::chrono::microseconds(latency) - self->duration_of(self->frames_read_);
        if (!self->origin_ || !self->timed_) {
            self->origin_ = measured;
        } else {
            const auto off = measured - *self->origin_;
            *self->origin_ += off > kTimingReset || off < -kTimingReset ? off : off / 8;
        }
        self->timed_ = true;
    }

    // Whatever arrived, fragment by fragment; each block is dated by its frame count.
    static void on_read(pa_stream* s, std::size_t readable, void* ud) {
        auto* self = static_cast<PulseStream*>(ud);
        const auto now = MonoClock::now();
        if (!self->origin_) {
            // Before the server's first reading: the frames that just came were
            // captured just now.
            self->origin_ = now - self->duration_of(self->frames_read_ + readable / self->frame_bytes_);
        }
        if (now >= self->next_timing_) {
            self->next_timing_ = now + kTimingEvery;
            self->request_timing();
        }
        // As many fragments as the server said are readable: a peek that finds
        // nothing is one more library call (each asks the kernel for our pid).
        for (std::size_t left = readable; left > 0;) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
            if (data) {
                self->deliver(static_cast<const std::uint8_t*>(data), n, now);
            } else {
                self->frames_read_ += n / self->frame_bytes_;  // a hole: those frames were lost
                self->holes_.fetch_add(1, std::memory_order_relaxed);
            }
            pa_stream_drop(s);
            left -= std::min(left, n);
        }
    }

    std::chrono::nanoseconds duration_of(std::uint64_t frames) const {
        return frames_to_ns(frames, settings_.sample_rate);
    }

    void emit(const float* p, std::size_t frames, MonoTime now) {
        on_data_(std::span<const float>(p, frames * settings_.channels),
                 CallbackInfo{now, *origin_ + duration_of(frames_read_)});
        frames_read_ += frames;
    }

    // Whole frames go to the data callback straight from the server's buffer; the
    // staging buffer only carries a partial frame over to the next chunk.
    void deliver(const std::uint8_t* p, std::size_t n, MonoTime now) {
        auto* staging = reinterpret_cast<std::uint8_t*>(staging_.data());
        const std::size_t staging_bytes = staging_.size() * sizeof(float);
        if (staged_ == 0 && reinterpret_cast<std::uintptr_t>(p) % alignof(float) == 0) {
            const std::size_t whole = n / frame_bytes_;
            if (whole > 0) emit(reinterpret_cast<const float*>(p), whole, now);
            p += whole * frame_bytes_;
            n -= whole * frame_bytes_;
        }
        while (n > 0) {
            const std::size_t take = std::min(n, staging_bytes - staged_);
            std::memcpy(staging + staged_, p, take);
            staged_ += take;
            p += take;
            n -= take;
            const std::size_t whole = staged_ / frame_bytes_;
            if (whole == 0) continue;
            emit(staging_.data(), whole, now);
            std::memmove(staging, staging + whole * frame_bytes_, staged_ - whole * frame_bytes_);
            staged_ -= whole * frame_bytes_;
        }
    }

    std::shared_ptr<CaptureConnection> conn_;
    StreamSettings settings_;
    MonoTime deadline_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::size_t frame_bytes_;
    std::vector<float> staging_;
    std::size_t staged_ = 0;
    pa_context* ctx_ = nullptr;  // the stream's connection: its own, or the capture's one
    bool own_context_ = false;
    pa_stream* stream_ = nullptr;
    int corked_result_ = -1;
    bool stopping_ = false;
    bool live_ = false;
    bool reported_ = false;
    std::atomic<std::uint64_t> holes_{0};
    std::optional<std::chrono::nanoseconds> delivery_period_;  // set by the open

    // Loop thread, lock held.
    std::uint64_t frames_read_ = 0;      // handed over or lost, since the start
    std::optional<MonoTime> origin_;     // when frame 0 was captured
    bool timed_ = false;                 // origin_ comes from a reading of the server
    MonoTime next_timing_{};
    pa_operation* timing_op_ = nullptr;  // a reading asked for and not yet answered
};

void CaptureLoop::on_context_state(pa_context* c, void* ud) {
    auto* self = static_cast<CaptureLoop*>(ud);
    auto s = pa_context_get_state(c);
    if (s == PA_CONTEXT_READY) self->opens_answered = true;
    if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) {
        const std::string text = "audio server connection lost: " + context_error(c);
        for (auto* stream : self->streams) stream->report(text);
    }
}

// What the capture holds: the stream, taken off the connection when dropped.
class PulseStreamHandle : public AudioStream {
public:
    explicit PulseStreamHandle(std::unique_ptr<PulseStream> stream) : stream_(std::move(stream)) {}
    ~PulseStreamHandle() override {
        // A loop stuck inside the library keeps the stream: its callbacks may still come.
        if (!stream_->close()) (void)stream_.release();
    }
    Status play() override { return stream_->play(); }
    std::uint64_t discontinuities() const override { return stream_->discontinuities(); }
    std::optional<std::chrono::nanoseconds> delivery_period() const override { return stream_->delivery_period(); }

private:
    std::unique_ptr<PulseStream> stream_;
};

// ---------------------------------------------------------------- devices and host

// The connection of the streams alive now; a new one once they are all gone or
// the server dropped it.
using ConnectionSlot = SharedWhileStreamsLive<CaptureConnection>;

class PulseDevice : public AudioDevice {
public:
    PulseDevice(SourceInfo src, std::shared_ptr<ConnectionSlot> slot) : src_(std::move(src)), slot_(std::move(slot)) {}

    Result<std::string> name() const override { return src_.name; }

    Result<std::vector<ConfigRange>> supported_input_configs() const override {
        auto configs = own_format_configs(src_.channels, src_.rate);
        if (src_.block_frames) {
            for (auto& c : configs) c.buffer_size = BufferSizeRange{*src_.block_frames, *src_.block_frames};
        }
        return configs;
    }
    SoundServer sound_server() const override { return src_.server; }

    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamSettings& settings, DataCallback on_data,
                                                           ErrorCallback on_error) override {
        const MonoTime deadline = settings.deadline.value_or(MonoClock::now() + kAudioServerTimeout);
        // A connection whose loop does not let go of its lock in time is stuck in
        // the library: a fresh one is opened beside it.
        auto open = [&] { return CaptureConnection::open(src_.server, settings.silent_deadline, deadline); };
        CVSB_TRY(auto conn, slot_->acquire(open, [&](CaptureConnection& c) {
            auto lock = c.lock_by(MonoClock::now() + CaptureConnection::kLockWait);
            return lock.owns_lock() && c.usable(src_.server);
        }));
        CVSB_TRY(auto stream, PulseStream::create(std::move(conn), src_, settings, deadline, std::move(on_data),
                                                  std::move(on_error)));
        return std::unique_ptr<AudioStream>(std::make_unique<PulseStreamHandle>(std::move(stream)));
    }

private:
    SourceInfo src_;
    std::shared_ptr<ConnectionSlot> slot_;
};

class PulseHost : public AudioHost {
public:
    Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices() override {
        CVSB_TRY(auto listing, enumerate_sources());
        std::vector<std::unique_ptr<AudioDevice>> out;
        for (auto& s : listing.sources) out.push_back(std::make_unique<PulseDevice>(std::move(s), slot_));
        return out;
    }

    std::unique_ptr<AudioDevice> default_input_device() override {
        auto listing = enumerate_sources();
        if (!listing || listing->default_source.empty()) return nullptr;
        for (auto& s : listing->sources) {
            if (s.pa_name == listing->default_source) return std::make_unique<PulseDevice>(std::move(s), slot_);
        }
        return nullptr;  // the default is a monitor or gone
    }

    MonoTime now() const override { return MonoClock::now(); }

private:
    std::shared_ptr<ConnectionSlot> slot_ = std::make_shared<ConnectionSlot>();
};

}  // namespace

std::shared_ptr<AudioHost> make_default_audio_host() { return std::make_shared<PulseHost>(); }

}  // namespace cvsb::platform
