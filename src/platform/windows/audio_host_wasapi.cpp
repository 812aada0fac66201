// The Windows audio host on WASAPI in shared mode, timer-driven.
//
// Enumeration runs on a thread of its own (abandoned at a deadline) with COM set up for the call and keeps
// no COM object past it: a device row holds the endpoint's id, friendly name and
// shared-mode mix format. Streams live on one capture thread ("cvsb-capture")
// shared by every stream built through the host while any of them lives: it
// starts, stops and releases each stream's audio client, wakes on one waitable
// timer once a capture period for all of them (no event per stream), drains every
// stream until it is empty and runs their data and error callbacks. It is
// registered with MMCSS as "Pro Audio" so a busy desktop does not starve it. A
// stream's audio client is opened on a thread of its own in the process's
// multithreaded apartment (so the streams of a capture open side by side),
// abandoned at the open's deadline.
#include <windows.h>
// Instantiates the property keys and format GUIDs used below in this file.
#include <initguid.h>

#include <audioclient.h>
#include <avrt.h>
#include <functiondiscoverykeys_devpkey.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/audio_host.hpp"
#include "platform/audio_host_shared.hpp"
#include "platform/thread_name.hpp"
#include "platform/windows/audio_host_wasapi.hpp"
#include "platform/windows/win_text.hpp"

namespace cvsb::platform {

using Microsoft::WRL::ComPtr;
using namespace std::chrono_literals;

namespace {

// The capture buffer of each stream. The capture thread drains every stream once
// a period (kCapturePeriod), so the buffer only says how much may pile up before
// frames are lost: what arrives at once when a stream starts and what comes while
// the capture thread is held up. Measured under Wine on the test machine (8
// cores, load average near 15) with 18 streams: 200 ms lost frames in a
// 15-second window (15 gaps), half a second none. It costs 96 KB per mono stream.
constexpr REFERENCE_TIME kBufferDuration = 500 * 10'000;  // 100-ns units
// The capture thread never waits longer than this for its timer or its jobs.
constexpr DWORD kWaitMs = 100;
// CreateWaitableTimerExW's flag (Windows 10 1803 and later); older systems refuse
// it and get a timer of the default resolution.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

std::string hr_name(HRESULT hr) {
    switch (hr) {
        case AUDCLNT_E_DEVICE_INVALIDATED: return "AUDCLNT_E_DEVICE_INVALIDATED";
        case AUDCLNT_E_NOT_INITIALIZED: return "AUDCLNT_E_NOT_INITIALIZED";
        case AUDCLNT_E_ALREADY_INITIALIZED: return "AUDCLNT_E_ALREADY_INITIALIZED";
        case AUDCLNT_E_WRONG_ENDPOINT_TYPE: return "AUDCLNT_E_WRONG_ENDPOINT_TYPE";
        case AUDCLNT_E_UNSUPPORTED_FORMAT: return "AUDCLNT_E_UNSUPPORTED_FORMAT";
        case AUDCLNT_E_DEVICE_IN_USE: return "AUDCLNT_E_DEVICE_IN_USE";
        case AUDCLNT_E_SERVICE_NOT_RUNNING: return "AUDCLNT_E_SERVICE_NOT_RUNNING";
        case AUDCLNT_E_ENDPOINT_CREATE_FAILED: return "AUDCLNT_E_ENDPOINT_CREATE_FAILED";
        case AUDCLNT_E_BUFFER_SIZE_ERROR: return "AUDCLNT_E_BUFFER_SIZE_ERROR";
        case AUDCLNT_E_CPUUSAGE_EXCEEDED: return "AUDCLNT_E_CPUUSAGE_EXCEEDED";
        case AUDCLNT_E_RESOURCES_INVALIDATED: return "AUDCLNT_E_RESOURCES_INVALIDATED";
        case AUDCLNT_E_BUFFER_OPERATION_PENDING: return "AUDCLNT_E_BUFFER_OPERATION_PENDING";
        case AUDCLNT_E_OUT_OF_ORDER: return "AUDCLNT_E_OUT_OF_ORDER";
        case AUDCLNT_E_EVENTHANDLE_NOT_SET: return "AUDCLNT_E_EVENTHANDLE_NOT_SET";
        case E_NOTFOUND: return "E_NOTFOUND";
        case E_ACCESSDENIED: return "E_ACCESSDENIED";
        case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
        case E_INVALIDARG: return "E_INVALIDARG";
        case E_POINTER: return "E_POINTER";
        default: return {};
    }
}

}  // namespace

std::string hresult_text(long code) {
    const auto hr = static_cast<HRESULT>(code);
    const auto hex = fmt::format("{:#010x}", static_cast<std::uint32_t>(hr));
    std::string what;
    switch (hr) {
        case AUDCLNT_E_DEVICE_INVALIDATED:
            what = "the audio device was removed, disabled or reconfigured";
            break;
        case AUDCLNT_E_DEVICE_IN_USE: what = "the audio device is in exclusive use by another program"; break;
        case AUDCLNT_E_UNSUPPORTED_FORMAT: what = "the audio device does not take this format"; break;
        case AUDCLNT_E_SERVICE_NOT_RUNNING: what = "the Windows audio service is not running"; break;
        case E_NOTFOUND: what = "no such audio device"; break;
        // What Initialize and Start give while the privacy switch keeps desktop apps off the microphones.
        case E_ACCESSDENIED:
            what = "Windows' microphone privacy setting blocks desktop apps: Settings → Privacy & security → Microphone";
            break;
        default: {
            // The system's text where it has one (most audio codes have none).
            wchar_t* buf = nullptr;
            const DWORD n = FormatMessageW(
                FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
            if (n > 0 && buf != nullptr) {
                std::wstring w(buf, n);
                while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) {
                    w.pop_back();
                }
                what = narrow(w);
            }
            if (buf != nullptr) LocalFree(buf);
            if (what.empty()) what = "audio error";
        }
    }
    const std::string name = hr_name(hr);
    return name.empty() ? fmt::format("{} (HRESULT {})", what, hex) : fmt::format("{} ({}, {})", what, name, hex);
}

namespace {

Error hr_error(HRESULT hr) { return Error(hresult_text(hr)); }
Error hr_error(std::string context, HRESULT hr) { return Error(hresult_text(hr)).context(std::move(context)); }

// COM on the calling thread for one call. A thread that already has an apartment
// of the other kind (a window's STA) keeps it: nothing made here outlives the call.
class ComScope {
public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    bool ok() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return hr_; }

private:
    HRESULT hr_;
};

struct CoTaskFree {
    void operator()(void* p) const { CoTaskMemFree(p); }
};
using MixFormat = std::unique_ptr<WAVEFORMATEX, CoTaskFree>;

Result<ComPtr<IMMDeviceEnumerator>> make_enumerator() {
    ComPtr<IMMDeviceEnumerator> e;
    const HRESULT hr =
        CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator), &e);
    if (FAILED(hr)) return hr_error("create the audio device enumerator", hr);
    return e;
}

Result<std::wstring> endpoint_id(IMMDevice& device) {
    LPWSTR id = nullptr;
    const HRESULT hr = device.GetId(&id);
    if (FAILED(hr)) return hr_error("read the endpoint id", hr);
    std::wstring out(id);
    CoTaskMemFree(id);
    return out;
}

Result<std::string> friendly_name(IMMDevice& device) {
    ComPtr<IPropertyStore> props;
    HRESULT hr = device.OpenPropertyStore(STGM_READ, &props);
    if (FAILED(hr)) return hr_error("open the endpoint's properties", hr);
    PROPVARIANT v;
    PropVariantInit(&v);
    hr = props->GetValue(PKEY_Device_FriendlyName, &v);
    Result<std::string> out = Error("the endpoint has no friendly name");
    if (FAILED(hr)) {
        out = hr_error("read the endpoint's friendly name", hr);
    } else if (v.vt == VT_LPWSTR && v.pwszVal != nullptr) {
        out = narrow(v.pwszVal);
    }
    PropVariantClear(&v);
    return out;
}

Result<MixFormat> mix_format(IAudioClient& client) {
    WAVEFORMATEX* f = nullptr;
    const HRESULT hr = client.GetMixFormat(&f);
    if (FAILED(hr)) return hr_error("read the shared-mode format", hr);
    if (f == nullptr) return Error("read the shared-mode format: none given");
    return MixFormat(f);
}

DWORD channel_mask_of(const WAVEFORMATEX& f) {
    if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        return reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f).dwChannelMask;
    }
    return 0;
}

// What a device row keeps of its endpoint.
struct Endpoint {
    std::wstring id;
    Result<std::string> name = Error("unread");
    Result<std::vector<ConfigRange>> configs = std::vector<ConfigRange>{};
};

Endpoint describe_endpoint(IMMDevice& device, std::wstring id) {
    Endpoint ep;
    ep.id = std::move(id);
    ep.name = friendly_name(device);
    const std::string label = ep.name ? *ep.name : std::string("<unknown>");
    ComPtr<IAudioClient> client;
    const HRESULT hr = device.Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &client);
    if (FAILED(hr)) {
        ep.configs = hr_error("query configs for " + label, hr);
        return ep;
    }
    auto format = mix_format(*client.Get());
    if (!format) {
        ep.configs = std::move(format.error()).context("query configs for " + label);
        return ep;
    }
    ep.configs = own_format_configs((*format)->nChannels, (*format)->nSamplesPerSec);
    return ep;
}

Result<std::vector<Endpoint>> enumerate_endpoints() {
    ComScope com;
    if (!com.ok()) return hr_error("set up COM", com.result());
    CVSB_TRY(auto enumerator, make_enumerator());
    ComPtr<IMMDeviceCollection> devices;
    HRESULT hr = enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &devices);
    if (FAILED(hr)) return hr_error("list the capture endpoints", hr);
    UINT count = 0;
    hr = devices->GetCount(&count);
    if (FAILED(hr)) return hr_error("count the capture endpoints", hr);
    std::vector<Endpoint> out;
    out.reserve(count);
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        if (FAILED(devices->Item(i, &device))) continue;  // gone between the count and now
        auto id = endpoint_id(*device.Get());
        if (!id) continue;
        out.push_back(describe_endpoint(*device.Get(), std::move(*id)));
    }
    return out;
}

std::optional<Endpoint> default_endpoint() {
    ComScope com;
    if (!com.ok()) return std::nullopt;
    auto enumerator = make_enumerator();
    if (!enumerator) return std::nullopt;
    ComPtr<IMMDevice> device;
    if (FAILED((*enumerator)->GetDefaultAudioEndpoint(eCapture, eConsole, &device))) return std::nullopt;
    auto id = endpoint_id(*device.Get());
    if (!id) return std::nullopt;
    return describe_endpoint(*device.Get(), std::move(*id));
}

// ---------------------------------------------------------------- the capture thread

class CaptureThread;

// One stream's state. Everything but `discontinuities` is touched on the capture
// thread only, once the stream is built.
struct StreamCore {
    std::wstring endpoint;
    StreamSettings settings;
    DataCallback on_data;
    ErrorCallback on_error;

    ComPtr<IAudioClient> client;
    ComPtr<IAudioCaptureClient> capture;
    UINT32 buffer_frames = 0;
    std::optional<std::chrono::nanoseconds> delivery_period;  // the engine's period, set by the open
    std::vector<float> zeros;  // handed over for a packet the engine marks silent
    bool started = false;
    bool failed = false;
    std::atomic<std::uint64_t> discontinuities{0};
};

// A job the capture thread runs for another thread, which waits for it.
struct Job {
    std::function<void()> run;
    bool done = false;
};

class CaptureThread {
public:
    static Result<std::shared_ptr<CaptureThread>> start() {
        std::shared_ptr<CaptureThread> t(new CaptureThread());
        t->wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (t->wake_ == nullptr) return win_error("create the capture thread's event", GetLastError());
        try {
            t->thread_ = std::thread([raw = t.get()] { raw->main(); });
        } catch (const std::system_error& e) {
            return Error(e.what()).context("start the capture thread");
        }
        // COM comes up on the thread itself; its failure is the start's.
        std::unique_lock lock(t->mu_);
        t->cv_.wait(lock, [&] { return t->ready_; });
        if (FAILED(t->com_)) {
            lock.unlock();
            return hr_error("set up COM on the capture thread", t->com_);
        }
        return t;
    }

    ~CaptureThread() {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mu_);
                quit_ = true;
            }
            SetEvent(wake_);
            thread_.join();
        }
        if (wake_ != nullptr) CloseHandle(wake_);
    }

    // Runs `f` on the capture thread and returns once it has run. Never called
    // from the capture thread itself.
    void run(std::function<void()> f) {
        Job job{std::move(f)};
        std::unique_lock lock(mu_);
        if (quit_ || FAILED(com_)) return;
        jobs_.push_back(&job);
        SetEvent(wake_);
        cv_.wait(lock, [&] { return job.done; });
    }

    // Capture thread only.
    void add(StreamCore* s) { streams_.push_back(s); }
    void remove(StreamCore* s) { streams_.erase(std::remove(streams_.begin(), streams_.end(), s), streams_.end()); }

private:
    CaptureThread() = default;

    void main() {
        set_thread_name(kCaptureThreadName);
        const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            std::lock_guard lock(mu_);
            com_ = com;
            ready_ = true;
        }
        cv_.notify_all();
        if (FAILED(com)) return;
        DWORD task_index = 0;
        HANDLE mmcss = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);  // none: runs at normal priority

        // One periodic timer for every stream: each period, every stream is
        // drained in one go, whatever the number of streams.
        HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (timer == nullptr) timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
        const auto period_ms = static_cast<LONG>(kCapturePeriod.count());
        LARGE_INTEGER first;
        first.QuadPart = -static_cast<LONGLONG>(period_ms) * 10'000;
        if (timer != nullptr && !SetWaitableTimer(timer, &first, period_ms, nullptr, nullptr, FALSE)) {
            CloseHandle(timer);
            timer = nullptr;
        }
        for (;;) {
            if (!run_jobs()) break;
            DWORD r = WAIT_TIMEOUT;
            if (timer != nullptr) {
                const HANDLE handles[2] = {wake_, timer};
                r = WaitForMultipleObjects(2, handles, FALSE, kWaitMs);
            } else {
                r = WaitForSingleObject(wake_, static_cast<DWORD>(period_ms));  // no timer: the period as a timeout
            }
            if (r == WAIT_FAILED) Sleep(static_cast<DWORD>(period_ms));  // never a busy loop, whatever went wrong
            if (r == WAIT_OBJECT_0) continue;                               // a job: run it first
            for (auto* s : streams_) {
                if (s->started && !s->failed) drain(*s);
            }
        }
        if (timer != nullptr) CloseHandle(timer);
        if (mmcss != nullptr) AvRevertMmThreadCharacteristics(mmcss);
        CoUninitialize();
    }

    // Runs the waiting jobs; false once the thread is asked to end.
    bool run_jobs() {
        std::unique_lock lock(mu_);
        while (!jobs_.empty()) {
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            job->run();
            lock.lock();
            job->done = true;
            cv_.notify_all();
        }
        return !quit_;
    }

    // Hands over every packet the stream holds. A failing call ends the stream:
    // its error callback gets the text once and it is drained no more. GetBuffer
    // itself says when the buffer is empty (GetNextPacketSize would do too, but
    // Wine answers it without noticing that the device is gone).
    void drain(StreamCore& s) {
        for (;;) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            UINT64 qpc_position = 0;
            HRESULT hr = s.capture->GetBuffer(&data, &frames, &flags, nullptr, &qpc_position);
            if (hr == AUDCLNT_S_BUFFER_EMPTY) return;
            if (FAILED(hr)) return fail(s, hr);
            deliver(s, data, frames, flags, qpc_position);
            hr = s.capture->ReleaseBuffer(frames);
            if (FAILED(hr)) return fail(s, hr);
        }
    }

    void deliver(StreamCore& s, const BYTE* data, UINT32 frames, DWORD flags, UINT64 qpc_position) {
        if (frames == 0) return;
        if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) s.discontinuities.fetch_add(1, std::memory_order_relaxed);
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        const auto now = MonoClock::now();
        const std::int64_t age =
            capture_age_100ns(counter.QuadPart, qpc_frequency(), qpc_position,
                              (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0, frames, s.settings.sample_rate);
        // A packet without bytes can only be silence, whatever its flags say.
        const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr;
        hand_over_packet(reinterpret_cast<const float*>(data), frames, silent,
                         s.settings.channels, s.settings.sample_rate, s.zeros,
                         CallbackInfo{now, now - std::chrono::nanoseconds(age * 100)}, s.on_data);
    }

    void fail(StreamCore& s, HRESULT hr) {
        s.failed = true;
        if (s.on_error) s.on_error("capture stream failed: " + hresult_text(hr));
    }

    static std::int64_t qpc_frequency() {
        static const std::int64_t f = [] {
            LARGE_INTEGER q;
            QueryPerformanceFrequency(&q);
            return q.QuadPart;
        }();
        return f;
    }

    HANDLE wake_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job*> jobs_;  // guarded by mu_
    bool quit_ = false;      // guarded by mu_
    bool ready_ = false;     // guarded by mu_
    HRESULT com_ = S_OK;     // guarded by mu_ until ready_

    // Capture thread only.
    std::vector<StreamCore*> streams_;
};

// The capture thread of the streams alive now; a new one once they are all gone.
using ThreadSlot = SharedWhileStreamsLive<CaptureThread>;

// Opens the endpoint's audio client for the stream, on a thread of the
// multithreaded apartment (the capture thread's), so the capture thread may use it.
Status open_client(StreamCore& s) {
    CVSB_TRY(auto enumerator, make_enumerator());
    ComPtr<IMMDevice> device;
    HRESULT hr = enumerator->GetDevice(s.endpoint.c_str(), &device);
    if (FAILED(hr)) return hr_error("find the endpoint", hr);
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &s.client);
    if (FAILED(hr)) return hr_error("activate the audio client", hr);
    CVSB_TRY(auto mix, mix_format(*s.client.Get()));
    // The engine's own rate only: AUTOCONVERTPCM below would resample silently.
    if (mix->nSamplesPerSec != s.settings.sample_rate) {
        return Error(fmt::format("the device runs at {} Hz in shared mode, not {} Hz", mix->nSamplesPerSec,
                                 s.settings.sample_rate));
    }
    // The engine's channel layout when the counts agree, so nothing is remixed.
    const DWORD mask = mix->nChannels == s.settings.channels ? channel_mask_of(*mix) : 0;
    WAVEFORMATEXTENSIBLE want = float_capture_format(s.settings.channels, s.settings.sample_rate, mask);
    // Timer-driven: no event handle; the capture thread looks at every stream once a period.
    const DWORD flags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_NOPERSIST;
    hr = s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0,
                              reinterpret_cast<const WAVEFORMATEX*>(&want), nullptr);
    if (FAILED(hr)) return hr_error(fmt::format("open {} channels at {} Hz", s.settings.channels, s.settings.sample_rate), hr);
    hr = s.client->GetBufferSize(&s.buffer_frames);
    if (FAILED(hr)) return hr_error("read the buffer size", hr);
    // The shared engine hands a stream one engine period at a time (10 ms by
    // default), whatever the driver buffers: a source never holds seconds here.
    REFERENCE_TIME period = 0;
    if (SUCCEEDED(s.client->GetDevicePeriod(&period, nullptr)) && period > 0) {
        s.delivery_period = std::chrono::nanoseconds(period * 100);
    }
    hr = s.client->GetService(__uuidof(IAudioCaptureClient), &s.capture);
    if (FAILED(hr)) return hr_error("get the capture client", hr);
    s.zeros.assign(static_cast<std::size_t>(std::max<UINT32>(s.buffer_frames, 1)) * s.settings.channels, 0.0f);
    return {};
}

class WasapiStream final : public AudioStream {
public:
    WasapiStream(std::shared_ptr<CaptureThread> thread, std::unique_ptr<StreamCore> core)
        : thread_(std::move(thread)), core_(std::move(core)) {}

    ~WasapiStream() override {
        // The capture thread never blocks in a callback, so this returns at its
        // next turn, whether or not the stream ever signalled.
        thread_->run([this] {
            thread_->remove(core_.get());
            if (core_->client && core_->started) core_->client->Stop();
            core_->capture.Reset();
            core_->client.Reset();
        });
        core_.reset();
        thread_.reset();  // the last stream takes the thread down
    }

    Status play() override {
        Status st = Error("the capture thread has ended");
        thread_->run([&] {
            if (core_->started) {
                st = {};
                return;
            }
            const HRESULT hr = core_->client->Start();
            if (FAILED(hr)) {
                st = hr_error(hr);
                return;
            }
            core_->started = true;
            st = {};
        });
        return st;
    }

    std::uint64_t discontinuities() const override {
        return core_->discontinuities.load(std::memory_order_relaxed);
    }
    std::optional<std::chrono::nanoseconds> delivery_period() const override { return core_->delivery_period; }

private:
    std::shared_ptr<CaptureThread> thread_;
    std::unique_ptr<StreamCore> core_;
};

// A stream's audio client, opened and not yet handed to the capture thread. The
// client (declared last) goes before the thread: the thread keeps the apartment
// in which it is released.
struct OpenedClient {
    std::shared_ptr<CaptureThread> thread;
    std::unique_ptr<StreamCore> core;
};

Result<OpenedClient> open_stream_client(const std::wstring& endpoint, ThreadSlot& slot, const StreamSettings& settings,
                                        const DataCallback& on_data, const ErrorCallback& on_error) {
    CVSB_TRY(auto thread, slot.acquire([] { return CaptureThread::start(); }, [](CaptureThread&) { return true; }));
    auto core = std::make_unique<StreamCore>();
    core->endpoint = endpoint;
    core->settings = settings;
    core->on_data = on_data;
    core->on_error = on_error;
    StreamCore* raw = core.get();
    auto release = [raw] {
        raw->capture.Reset();
        raw->client.Reset();
    };
    Status st = Error("the capture thread has ended");
    {
        // Here when this thread can join the multithreaded apartment, where the
        // capture thread lives; else (a thread of a single-threaded one) there.
        ComScope com;
        if (SUCCEEDED(com.result())) {
            st = open_client(*raw);
            if (!st) release();
        } else {
            thread->run([&] {
                st = open_client(*raw);
                if (!st) release();  // released on the thread that made them
            });
        }
    }
    CVSB_TRY_VOID(std::move(st));
    return OpenedClient{std::move(thread), std::move(core)};
}

class WasapiDevice final : public AudioDevice {
public:
    WasapiDevice(Endpoint ep, std::shared_ptr<ThreadSlot> slot) : ep_(std::move(ep)), slot_(std::move(slot)) {}

    Result<std::string> name() const override { return ep_.name; }
    Result<std::vector<ConfigRange>> supported_input_configs() const override { return ep_.configs; }
    SoundServer sound_server() const override { return SoundServer::Windows; }

    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamSettings& settings, DataCallback on_data,
                                                           ErrorCallback on_error) override {
        if (settings.channels == 0) return Error("unsupported channel count 0");
        // An audio service that never answers an open is given up on at the
        // deadline, so a start goes on without that mic. A client opened after
        // it is only released: it was never handed to the capture thread, so
        // none of its callbacks ever runs.
        const MonoTime deadline = settings.deadline.value_or(MonoClock::now() + kAudioServerTimeout);
        std::function<Result<OpenedClient>()> open = [endpoint = ep_.id, slot = slot_, settings, on_data, on_error] {
            return open_stream_client(endpoint, *slot, settings, on_data, on_error);
        };
        CVSB_TRY(auto opened, call_with_deadline<OpenedClient>(std::move(open), deadline));
        StreamCore* raw = opened.core.get();
        Status st = Error("the capture thread has ended");
        opened.thread->run([&] {
            opened.thread->add(raw);
            st = {};
        });
        CVSB_TRY_VOID(std::move(st));
        return std::unique_ptr<AudioStream>(new WasapiStream(std::move(opened.thread), std::move(opened.core)));
    }

private:
    Endpoint ep_;
    std::shared_ptr<ThreadSlot> slot_;
};

class WasapiHost final : public AudioHost {
public:
    // Each enumeration runs in an apartment of its own on a thread of its own,
    // abandoned at a deadline should the audio service never answer.
    Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices() override {
        CVSB_TRY(auto endpoints, call_with_deadline<std::vector<Endpoint>>([] { return enumerate_endpoints(); },
                                                                           MonoClock::now() + kEnumerationTimeout));
        std::vector<std::unique_ptr<AudioDevice>> out;
        out.reserve(endpoints.size());
        for (auto& ep : endpoints) out.push_back(std::make_unique<WasapiDevice>(std::move(ep), slot_));
        return out;
    }

    std::unique_ptr<AudioDevice> default_input_device() override {
        auto ep = call_with_deadline<std::optional<Endpoint>>(
            []() -> Result<std::optional<Endpoint>> { return default_endpoint(); },
            MonoClock::now() + kEnumerationTimeout);
        if (!ep || !*ep) return nullptr;
        return std::make_unique<WasapiDevice>(std::move(**ep), slot_);
    }

    MonoTime now() const override { return MonoClock::now(); }

private:
    std::shared_ptr<ThreadSlot> slot_ = std::make_shared<ThreadSlot>();
};

}  // namespace

WAVEFORMATEXTENSIBLE float_capture_format(std::uint16_t channels, std::uint32_t rate, unsigned long channel_mask) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = 32;
    f.Format.nBlockAlign = static_cast<WORD>(channels * sizeof(float));
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = channel_mask;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

void hand_over_packet(const float* data, std::uint32_t frames, bool silent, std::uint16_t channels, std::uint32_t rate,
                      std::span<const float> zeros, CallbackInfo info, const DataCallback& on_data) {
    if (frames == 0 || channels == 0) return;
    if (!silent) {
        on_data(std::span<const float>(data, static_cast<std::size_t>(frames) * channels), info);
        return;
    }
    // The bytes of a silent packet are undefined: zeros of the same length instead.
    const std::size_t per_piece = zeros.size() / channels;
    for (std::size_t done = 0; done < frames && per_piece > 0;) {
        const std::size_t n = std::min<std::size_t>(per_piece, frames - done);
        on_data(zeros.first(n * channels), info);
        info.capture += frames_to_ns(n, rate);
        done += n;
    }
}

std::int64_t capture_age_100ns(std::int64_t counter_now, std::int64_t counter_frequency, std::uint64_t qpc_position,
                               bool timestamp_error, std::uint32_t frames, std::uint32_t rate) {
    // Without a usable position the packet's first frame is taken to be as old as
    // the packet is long: it was handed over as soon as its last frame came in.
    const std::int64_t packet = rate > 0 ? static_cast<std::int64_t>(frames) * 10'000'000 / rate : 0;
    if (timestamp_error || qpc_position == 0 || counter_frequency <= 0) return packet;
    const std::int64_t now = counter_now / counter_frequency * 10'000'000 +
                             counter_now % counter_frequency * 10'000'000 / counter_frequency;
    const auto age = now - static_cast<std::int64_t>(qpc_position);
    // A position from the future or from long ago is no reading of this packet.
    if (age < 0 || age > 10 * 10'000'000) return packet;
    return age;
}

std::shared_ptr<AudioHost> make_default_audio_host() { return std::make_shared<WasapiHost>(); }

}  // namespace cvsb::platform
