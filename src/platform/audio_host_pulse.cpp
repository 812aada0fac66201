// The Linux audio host on the PulseAudio client library (also served by PipeWire).
// Enumeration uses a short-lived context on the caller's thread, so every call sees
// the sources as they are now. Each stream owns a threaded main loop: its thread is
// the stream's capture thread and runs the data and error callbacks.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/audio_host.hpp"
#include "platform/thread_name.hpp"

namespace cvsb::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kServerTimeout = 5s;
constexpr std::uint32_t kFragmentFrames = 480;  // 10 ms at 48000 Hz
constexpr std::size_t kStagingFrames = 4096;

std::string context_error(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

struct SourceInfo {
    std::string pa_name;  // the server's source name, used to connect
    std::string name;     // what the program calls the device
    std::uint16_t channels = 0;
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
        ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "corvella-sonobridge");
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
            std::vector<std::string> descriptions;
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
            s.channels = i->channel_map.channels;
            s.map = i->channel_map;
            c->descriptions.push_back(i->description && *i->description ? i->description : s.pa_name);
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
        if (!st) return std::move(st).error().context("list audio sources");
        if (c.pending != 0) return Error(context_error(ctx_)).context("list audio sources");

        // Repeated descriptions are numbered the way Windows numbers endpoints.
        std::map<std::string, int> seen;
        for (std::size_t k = 0; k < c.list.size(); ++k) {
            int n = ++seen[c.descriptions[k]];
            c.list[k].name = n == 1 ? c.descriptions[k] : fmt::format("{}- {}", n, c.descriptions[k]);
        }
        if (default_source) *default_source = c.default_name;
        return std::move(c.list);
    }

private:
    template <class Pred>
    Status run_until(Pred done) {
        const auto deadline = MonoClock::now() + kServerTimeout;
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

// ---------------------------------------------------------------- stream

class PulseStream : public AudioStream {
public:
    static Result<std::unique_ptr<AudioStream>> create(const SourceInfo& src, const StreamSettings& settings,
                                                       DataCallback on_data, ErrorCallback on_error) {
        std::unique_ptr<PulseStream> s(new PulseStream(settings, std::move(on_data), std::move(on_error)));
        CVSB_TRY_VOID(s->open(src));
        pa_threaded_mainloop_lock(s->ml_);
        s->live_ = true;  // failures during the open are the open's error, not the callback's
        pa_threaded_mainloop_unlock(s->ml_);
        return std::unique_ptr<AudioStream>(std::move(s));
    }

    ~PulseStream() override {
        if (!ml_) return;
        pa_threaded_mainloop_lock(ml_);
        stopping_ = true;
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (ctx_) {
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
            ctx_ = nullptr;
        }
        pa_threaded_mainloop_unlock(ml_);
        // The loop thread only polls; stopping it never waits for audio.
        pa_threaded_mainloop_stop(ml_);
        pa_threaded_mainloop_free(ml_);
    }

    Status play() override {
        pa_threaded_mainloop_lock(ml_);
        corked_result_ = -1;
        pa_operation* op = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int success, void* ud) {
                auto* self = static_cast<PulseStream*>(ud);
                self->corked_result_ = success ? 1 : 0;
            },
            this);
        if (!op) {
            Error e(context_error(ctx_));
            pa_threaded_mainloop_unlock(ml_);
            return e;
        }
        auto st = wait_locked([&] { return corked_result_ >= 0 || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        pa_operation_unref(op);
        Status result;
        if (!st) {
            result = std::move(st);
        } else if (corked_result_ != 1) {
            result = Error(context_error(ctx_));
        }
        pa_threaded_mainloop_unlock(ml_);
        return result;
    }

private:
    PulseStream(const StreamSettings& settings, DataCallback on_data, ErrorCallback on_error)
        : settings_(settings),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)),
          frame_bytes_(static_cast<std::size_t>(settings.channels) * sizeof(float)),
          staging_(kStagingFrames * std::max<std::size_t>(settings.channels, 1)) {}

    Status open(const SourceInfo& src) {
        if (settings_.channels == 0 || settings_.channels > PA_CHANNELS_MAX) {
            return Error(fmt::format("unsupported channel count {}", settings_.channels));
        }
        ml_ = pa_threaded_mainloop_new();
        if (!ml_) return Error("create audio main loop");
        pa_threaded_mainloop_set_name(ml_, "cvsb-capture");
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "corvella-sonobridge");
        if (!ctx_) return Error("create audio context");
        pa_context_set_state_callback(ctx_, &PulseStream::on_context_state, this);
        if (pa_threaded_mainloop_start(ml_) < 0) return Error("start audio main loop");

        pa_threaded_mainloop_lock(ml_);
        Status st = connect_locked(src);
        pa_threaded_mainloop_unlock(ml_);
        return st;
    }

    Status connect_locked(const SourceInfo& src) {
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return Error(context_error(ctx_)).context("connect to the audio server");
        }
        auto st = wait_locked([&] {
            auto s = pa_context_get_state(ctx_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!st) return std::move(st).context("connect to the audio server");
        if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
            return Error(context_error(ctx_)).context("connect to the audio server");
        }

        pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, settings_.sample_rate, static_cast<std::uint8_t>(settings_.channels)};
        // The source's own map: another map for the same count makes the server remix.
        pa_channel_map map = src.map;
        if (map.channels != settings_.channels) {
            pa_channel_map_init_extend(&map, settings_.channels, PA_CHANNEL_MAP_AUX);
        }
        stream_ = pa_stream_new(ctx_, "capture", &sample_format, &map);
        if (!stream_) return Error(context_error(ctx_)).context("create capture stream");
        pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);

        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = static_cast<std::uint32_t>(kFragmentFrames * frame_bytes_);
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
            PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE | PA_STREAM_NO_REMIX_CHANNELS);
        if (pa_stream_connect_record(stream_, src.pa_name.c_str(), &attr, flags) < 0) {
            return Error(context_error(ctx_)).context("connect capture stream to " + src.pa_name);
        }
        st = wait_locked([&] {
            auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (!st) return std::move(st).context("connect capture stream to " + src.pa_name);
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return Error(context_error(ctx_)).context("connect capture stream to " + src.pa_name);
        }
        return {};
    }

    // Waits with the loop lock held, without ever blocking past the server timeout.
    template <class Pred>
    Status wait_locked(Pred done) {
        const auto deadline = MonoClock::now() + kServerTimeout;
        while (!done()) {
            if (MonoClock::now() >= deadline) return Error("the audio server did not answer in time");
            pa_threaded_mainloop_unlock(ml_);
            std::this_thread::sleep_for(1ms);
            pa_threaded_mainloop_lock(ml_);
        }
        return {};
    }

    void report(const std::string& text) {
        if (stopping_ || reported_ || !live_) return;
        reported_ = true;
        if (on_error_) on_error_(text);
    }

    static void on_context_state(pa_context* c, void* ud) {
        auto* self = static_cast<PulseStream*>(ud);
        auto s = pa_context_get_state(c);
        if (s == PA_CONTEXT_READY && !self->named_) {
            self->named_ = true;
            set_thread_name("cvsb-capture");
        }
        if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) {
            self->report("audio server connection lost: " + context_error(c));
        }
    }

    static void on_stream_state(pa_stream* s, void* ud) {
        auto* self = static_cast<PulseStream*>(ud);
        auto state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED) {
            self->report("capture stream failed: " + context_error(self->ctx_));
        } else if (state == PA_STREAM_TERMINATED) {
            self->report("capture stream ended: the source is gone");
        }
    }

    static void on_read(pa_stream* s, std::size_t, void* ud) {
        auto* self = static_cast<PulseStream*>(ud);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
            if (data) self->deliver(s, static_cast<const std::uint8_t*>(data), n);
            pa_stream_drop(s);  // a hole (no data) is skipped
        }
    }

    // Hands whole frames to the data callback through the staging buffer, which
    // also carries a partial frame over to the next chunk.
    void deliver(pa_stream* s, const std::uint8_t* p, std::size_t n) {
        const auto now = MonoClock::now();
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(s, &latency, &negative) != 0 || negative) latency = 0;
        auto capture = now - std::chrono::microseconds(latency);
        auto* staging = reinterpret_cast<std::uint8_t*>(staging_.data());
        const std::size_t staging_bytes = staging_.size() * sizeof(float);
        while (n > 0) {
            const std::size_t take = std::min(n, staging_bytes - staged_);
            std::memcpy(staging + staged_, p, take);
            staged_ += take;
            p += take;
            n -= take;
            const std::size_t whole = staged_ / frame_bytes_ * frame_bytes_;
            if (whole == 0) continue;
            on_data_(std::span<const float>(staging_.data(), whole / sizeof(float)), CallbackInfo{now, capture});
            const std::size_t frames = whole / frame_bytes_;
            capture += std::chrono::nanoseconds(frames * 1'000'000'000ULL / settings_.sample_rate);
            std::memmove(staging, staging + whole, staged_ - whole);
            staged_ -= whole;
        }
    }

    StreamSettings settings_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::size_t frame_bytes_;
    std::vector<float> staging_;
    std::size_t staged_ = 0;
    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    int corked_result_ = -1;
    bool stopping_ = false;
    bool live_ = false;
    bool reported_ = false;
    bool named_ = false;
};

// ---------------------------------------------------------------- devices and host

class PulseDevice : public AudioDevice {
public:
    explicit PulseDevice(SourceInfo src) : src_(std::move(src)) {}

    Result<std::string> name() const override { return src_.name; }

    // The server converts formats and rates, so a source offers float at any rate
    // with its own channel count.
    Result<std::vector<ConfigRange>> supported_input_configs() const override {
        if (src_.channels == 0) return std::vector<ConfigRange>{};
        return std::vector<ConfigRange>{
            ConfigRange{src_.channels, 1, PA_RATE_MAX, std::nullopt, SampleFormat::F32}};
    }

    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamSettings& settings, DataCallback on_data,
                                                           ErrorCallback on_error) override {
        return PulseStream::create(src_, settings, std::move(on_data), std::move(on_error));
    }

private:
    SourceInfo src_;
};

class PulseHost : public AudioHost {
public:
    Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices() override {
        auto sources = enumerate_sources(nullptr);
        if (!sources) return std::move(sources).error();
        std::vector<std::unique_ptr<AudioDevice>> out;
        for (auto& s : *sources) out.push_back(std::make_unique<PulseDevice>(std::move(s)));
        return out;
    }

    std::unique_ptr<AudioDevice> default_input_device() override {
        std::string wanted;
        auto sources = enumerate_sources(&wanted);
        if (!sources || wanted.empty()) return nullptr;
        for (auto& s : *sources) {
            if (s.pa_name == wanted) return std::make_unique<PulseDevice>(std::move(s));
        }
        return nullptr;  // the default is a monitor or gone
    }

    MonoTime now() const override { return MonoClock::now(); }
};

}  // namespace

std::shared_ptr<AudioHost> make_default_audio_host() { return std::make_shared<PulseHost>(); }

}  // namespace cvsb::platform
