// The Linux audio host on the PulseAudio client library (also served by PipeWire).
// Enumeration uses a short-lived context on the caller's thread, so every call sees
// the sources as they are now. The streams built through one host share one
// context on one main loop while any of them lives: its thread ("cvsb-capture")
// is the capture thread of the whole capture, runs every stream's data and error
// callbacks and wakes once a capture period for all of them.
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
// The server's reading of a stream's timing is asked for this often.
constexpr auto kTimingEvery = 1s;
// A reading this far from the frame count's date resets it (frames lost on the
// way); nearer ones move it an eighth of the way.
constexpr std::chrono::nanoseconds kTimingReset = 100ms;

std::string context_error(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

struct SourceInfo {
    std::string pa_name;  // the server's source name, used to connect
    std::string name;     // what the program calls the device
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;  // the source's own rate
    pa_channel_map map{};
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
        ctx_ = pa_context_new(pa_mainloop_get_api(ml_), kClientName);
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
            c->labels.push_back(ServerSource{s.pa_name, i->description ? i->description : ""});
            c->list.push_back(std::move(s));
        };
        auto on_server = [](pa_context*, const pa_server_info* i, void* ud) {
            auto* c = static_cast<Collect*>(ud);
            if (i && i->default_source_name) c->default_name = i->default_source_name;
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
        for (std::size_t k = 0; k < c.list.size(); ++k) c.list[k].name = names[k];
        if (default_source) *default_source = c.default_name;
        return std::move(c.list);
    }

private:
    template <class Pred>
    Status run_until(Pred done) {
        const auto deadline = MonoClock::now() + kAudioServerTimeout;
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - MonoClock::now());
            if (left <= 0us) return Error("the audio server did not answer in time");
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

Result<std::vector<SourceInfo>> enumerate_sources(std::string* default_source) {
    Enumeration e;
    CVSB_TRY_VOID(e.connect());
    return e.sources(default_source);
}

// ---------------------------------------------------------------- the capture connection

class PulseStream;

// One context on one main loop, shared by the streams of a capture, run by a
// thread of our own: it hands over everything the server has sent for every
// stream, then sleeps until the next capture period for all of them together, so
// the capture thread wakes once a period however many streams there are. While
// another thread waits for an answer of the server (a stream being opened or
// started), the loop polls as usual, so opens take no longer than the server.
// The loop thread holds the lock except while it sleeps; other threads take it
// around every libpulse call. The last stream to go takes the connection down,
// never from the loop's own thread.
class CaptureConnection {
public:
    using Lock = std::unique_lock<std::mutex>;

    static Result<std::shared_ptr<CaptureConnection>> open(MonoTime deadline) {
        std::shared_ptr<CaptureConnection> c(new CaptureConnection());
        c->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (c->wake_fd_ < 0) return Error(std::strerror(errno)).context("create the capture thread's event");
        c->ml_ = pa_mainloop_new();
        if (!c->ml_) return Error("create audio main loop");
        pa_mainloop_set_poll_func(c->ml_, &CaptureConnection::poll_func, c.get());
        c->ctx_ = pa_context_new(pa_mainloop_get_api(c->ml_), kClientName);
        if (!c->ctx_) return Error("create audio context");
        pa_context_set_state_callback(c->ctx_, &CaptureConnection::on_context_state, c.get());
        try {
            c->thread_ = std::thread([raw = c.get()] { raw->run(); });
        } catch (const std::system_error& e) {
            return Error(e.what()).context("start audio main loop");
        }

        Lock lock = c->lock();
        Status st;
        if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            st = Error(context_error(c->ctx_));
        } else {
            st = c->wait(lock, deadline, [&] {
                auto s = pa_context_get_state(c->ctx_);
                return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
            });
            if (st && pa_context_get_state(c->ctx_) != PA_CONTEXT_READY) st = Error(context_error(c->ctx_));
        }
        lock.unlock();
        CVSB_TRY_VOID(std::move(st).context("connect to the audio server"));
        return c;
    }

    ~CaptureConnection() {
        if (ml_) {
            Lock lock = this->lock();
            if (ctx_) {
                pa_context_set_state_callback(ctx_, nullptr, nullptr);
                pa_context_disconnect(ctx_);
                pa_context_unref(ctx_);
                ctx_ = nullptr;
            }
            quit_ = true;
            pa_mainloop_quit(ml_, 0);
        }
        poke();
        // The loop thread only polls and sleeps; it ends at once.
        if (thread_.joinable()) thread_.join();
        if (ml_) pa_mainloop_free(ml_);
        if (wake_fd_ >= 0) close(wake_fd_);
    }

    Lock lock() { return Lock(mu_); }
    pa_context* context() const { return ctx_; }

    // With the lock held.
    bool usable() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }
    void attach(PulseStream* s) { streams_.push_back(s); }
    void detach(PulseStream* s) { streams_.erase(std::remove(streams_.begin(), streams_.end(), s), streams_.end()); }

    // Waits with the lock held until `done` or the deadline; the loop answers
    // the server at once meanwhile.
    template <class Pred>
    Status wait(Lock& lock, MonoTime deadline, Pred done) {
        attention_.fetch_add(1);
        poke();
        ++waiters_;
        const bool ok = answered_.wait_until(lock, deadline, done);
        --waiters_;
        attention_.fetch_sub(1);
        if (!ok) return Error("the audio server did not answer in time");
        return {};
    }

private:
    CaptureConnection() = default;
    static void on_context_state(pa_context* c, void* ud);

    void run() {
        set_thread_name(kCaptureThreadName);
        Lock lock = this->lock();
        loop_lock_ = &lock;
        while (!quit_) {
            if (pa_mainloop_iterate(ml_, 1, nullptr) < 0) break;
            if (waiters_ > 0) answered_.notify_all();
        }
        loop_lock_ = nullptr;
    }

    // Ends a sleep of the loop at once.
    void poke() {
        if (wake_fd_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    }

    static int poll_func(pollfd* fds, unsigned long n, int timeout_ms, void* ud) {
        auto* self = static_cast<CaptureConnection*>(ud);
        self->loop_lock_->unlock();
        const int r = self->poll_batched(fds, n, timeout_ms);
        self->loop_lock_->lock();
        return r;
    }

    // What the loop waits on. While nothing is ready, it sleeps until the next
    // period (or the loop's own next timer), waking early only for another
    // thread that needs the server's answer: whatever the server sends meanwhile
    // waits in the socket and is handed over in one go.
    int poll_batched(pollfd* fds, unsigned long n, int timeout_ms) {
        if (attention_.load() > 0) return ::poll(fds, n, timeout_ms);
        const int ready = ::poll(fds, n, 0);
        if (ready != 0) return ready;
        const auto now = MonoClock::now();
        if (next_period_ <= now) {
            next_period_ = next_period_ + kCapturePeriod > now ? next_period_ + kCapturePeriod : now + kCapturePeriod;
        }
        auto until = next_period_;
        if (timeout_ms >= 0) until = std::min(until, now + std::chrono::milliseconds(timeout_ms));
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
        if (left > 0) {
            pollfd own{wake_fd_, POLLIN, 0};
            const timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
            if (::ppoll(&own, 1, &ts, nullptr) > 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto r = read(wake_fd_, &count, sizeof count);
            }
        }
        return ::poll(fds, n, 0);
    }

    pa_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    std::thread thread_;
    int wake_fd_ = -1;
    std::atomic<int> attention_{0};  // threads waiting for the server
    MonoTime next_period_{};         // loop thread only

    std::mutex mu_;
    Lock* loop_lock_ = nullptr;               // the loop thread's hold of mu_
    std::condition_variable answered_;        // with mu_: the loop dispatched
    int waiters_ = 0;                         // guarded by mu_
    bool quit_ = false;                       // guarded by mu_
    std::vector<PulseStream*> streams_;       // guarded by mu_
};

// ---------------------------------------------------------------- stream

class PulseStream : public AudioStream {
public:
    static Result<std::unique_ptr<AudioStream>> create(std::shared_ptr<CaptureConnection> conn, const SourceInfo& src,
                                                       const StreamSettings& settings, MonoTime deadline,
                                                       DataCallback on_data, ErrorCallback on_error) {
        if (settings.channels == 0 || settings.channels > PA_CHANNELS_MAX) {
            return Error(fmt::format("unsupported channel count {}", settings.channels));
        }
        std::unique_ptr<PulseStream> s(
            new PulseStream(std::move(conn), settings, deadline, std::move(on_data), std::move(on_error)));
        auto lock = s->conn_->lock();
        Status st = s->connect_locked(lock, src);
        if (st) s->live_ = true;  // failures during the open are the open's error, not the callback's
        lock.unlock();
        CVSB_TRY_VOID(std::move(st));
        return std::unique_ptr<AudioStream>(std::move(s));
    }

    ~PulseStream() override {
        auto lock = conn_->lock();
        stopping_ = true;
        conn_->detach(this);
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
        lock.unlock();
        conn_.reset();  // the last stream takes the connection down, outside its lock
    }

    Status play() override {
        auto lock = conn_->lock();
        corked_result_ = -1;
        pa_operation* op = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* ud) { static_cast<PulseStream*>(ud)->corked_result_ = success ? 1 : 0; },
            this);
        Status result;
        if (!op) {
            result = Error(context_error(conn_->context()));
        } else {
            auto st = conn_->wait(lock, deadline_, [&] {
                return corked_result_ >= 0 || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
            });
            pa_operation_unref(op);
            if (!st) {
                result = std::move(st);
            } else if (corked_result_ != 1) {
                result = Error(context_error(conn_->context()));
            } else {
                request_timing();  // dates the first frames
            }
        }
        return result;
    }

    std::uint64_t discontinuities() const override { return holes_.load(std::memory_order_relaxed); }

    // Loop thread, lock held.
    void report(const std::string& text) {
        if (stopping_ || reported_ || !live_) return;
        reported_ = true;
        if (on_error_) on_error_(text);
    }

private:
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
        pa_context* ctx = conn_->context();
        pa_sample_spec format{PA_SAMPLE_FLOAT32LE, settings_.sample_rate, static_cast<std::uint8_t>(settings_.channels)};
        // The source's own map: another map for the same count makes the server remix.
        pa_channel_map map = src.map;
        if (map.channels != settings_.channels) pa_channel_map_init_extend(&map, settings_.channels, PA_CHANNEL_MAP_AUX);
        stream_ = pa_stream_new(ctx, "capture", &format, &map);
        if (!stream_) return Error(context_error(ctx)).context("create capture stream");
        conn_->attach(this);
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
        auto st = conn_->wait(lock, deadline_, [&] {
            auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        CVSB_TRY_VOID(std::move(st).context(what));
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Error(context_error(ctx)).context(what);
        return {};
    }

    static void on_stream_state(pa_stream* s, void* ud) {
        auto* self = static_cast<PulseStream*>(ud);
        auto state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED) {
            self->report("capture stream failed: " + context_error(self->conn_->context()));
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
    pa_stream* stream_ = nullptr;
    int corked_result_ = -1;
    bool stopping_ = false;
    bool live_ = false;
    bool reported_ = false;
    std::atomic<std::uint64_t> holes_{0};

    // Loop thread, lock held.
    std::uint64_t frames_read_ = 0;      // handed over or lost, since the start
    std::optional<MonoTime> origin_;     // when frame 0 was captured
    bool timed_ = false;                 // origin_ comes from a reading of the server
    MonoTime next_timing_{};
    pa_operation* timing_op_ = nullptr;  // a reading asked for and not yet answered
};

void CaptureConnection::on_context_state(pa_context* c, void* ud) {
    auto* self = static_cast<CaptureConnection*>(ud);
    auto s = pa_context_get_state(c);
    if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) {
        const std::string text = "audio server connection lost: " + context_error(c);
        for (auto* stream : self->streams_) stream->report(text);
    }
}

// ---------------------------------------------------------------- devices and host

// The connection of the streams alive now; a new one once they are all gone or
// the server dropped it.
using ConnectionSlot = SharedWhileStreamsLive<CaptureConnection>;

class PulseDevice : public AudioDevice {
public:
    PulseDevice(SourceInfo src, std::shared_ptr<ConnectionSlot> slot) : src_(std::move(src)), slot_(std::move(slot)) {}

    Result<std::string> name() const override { return src_.name; }

    Result<std::vector<ConfigRange>> supported_input_configs() const override {
        return own_format_configs(src_.channels, src_.rate);
    }

    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamSettings& settings, DataCallback on_data,
                                                           ErrorCallback on_error) override {
        const MonoTime deadline = settings.deadline.value_or(MonoClock::now() + kAudioServerTimeout);
        CVSB_TRY(auto conn, slot_->acquire([&] { return CaptureConnection::open(deadline); },
                                           [](CaptureConnection& c) {
                                               auto lock = c.lock();
                                               return c.usable();
                                           }));
        return PulseStream::create(std::move(conn), src_, settings, deadline, std::move(on_data),
                                   std::move(on_error));
    }

private:
    SourceInfo src_;
    std::shared_ptr<ConnectionSlot> slot_;
};

class PulseHost : public AudioHost {
public:
    Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices() override {
        CVSB_TRY(auto sources, enumerate_sources(nullptr));
        std::vector<std::unique_ptr<AudioDevice>> out;
        for (auto& s : sources) out.push_back(std::make_unique<PulseDevice>(std::move(s), slot_));
        return out;
    }

    std::unique_ptr<AudioDevice> default_input_device() override {
        std::string wanted;
        auto sources = enumerate_sources(&wanted);
        if (!sources || wanted.empty()) return nullptr;
        for (auto& s : *sources) {
            if (s.pa_name == wanted) return std::make_unique<PulseDevice>(std::move(s), slot_);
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
