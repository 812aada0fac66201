// The WASAPI host. Its packet and format helpers run anywhere; the live tests run
// under Wine against the private PulseAudio daemon of scripts/test-env, whose
// virtual mics are Wine's capture endpoints. Wine lists only the endpoints that
// exist when the process starts, so the mics are made beforehand by
// tests/e2e/win_audio_host.test.sh, which names them in CVSB_WINE_MIC_* (the
// live tests skip without them): RAMP (1 channel) and QUAD (4 channels) fed the
// fifo_feeder ramp, SILENT (no writer), CD (2 channels at 44100 Hz) and VANISH (fed;
// CVSB_WINE_VANISH_COMMAND unloads it).
#include "platform/windows/audio_host_wasapi.hpp"

#include <audioclient.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "platform/windows/win_text.hpp"
#include "support/ramp_check.hpp"

namespace cvsb::platform {
namespace {

using namespace std::chrono_literals;
using namespace capture::ramp_check;
using platform::CallbackInfo;
using platform::MonoTime;

// ---------------------------------------------------------------- helpers without a device

TEST(WasapiText, AudioErrorsAreNamedAndOthersKeepTheSystemText) {
    EXPECT_EQ(platform::hresult_text(AUDCLNT_E_DEVICE_INVALIDATED),
              "the audio device was removed, disabled or reconfigured (AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)");
    EXPECT_EQ(platform::hresult_text(AUDCLNT_E_DEVICE_IN_USE),
              "the audio device is in exclusive use by another program (AUDCLNT_E_DEVICE_IN_USE, 0x8889000a)");
    // An audio code with no words of its own still says which it is.
    const std::string pending = platform::hresult_text(AUDCLNT_E_BUFFER_OPERATION_PENDING);
    EXPECT_NE(pending.find("(AUDCLNT_E_BUFFER_OPERATION_PENDING, 0x8889000b)"), std::string::npos) << pending;
    // Access denied to a capture is the microphone privacy switch: the text says where to turn it on.
    EXPECT_EQ(platform::hresult_text(E_ACCESSDENIED),
              "Windows' microphone privacy setting blocks desktop apps: Settings → Privacy & security → Microphone "
              "(E_ACCESSDENIED, 0x80070005)");
    const std::string other = platform::hresult_text(E_HANDLE);
    EXPECT_NE(other.find("(HRESULT 0x80070006)"), std::string::npos) << other;
    EXPECT_NE(other.rfind("audio error (", 0), 0u) << "the system has words for this one: " << other;
}

TEST(WasapiFormat, StreamsAskForFloatInTheEnginesLayout) {
    const WAVEFORMATEXTENSIBLE f = platform::float_capture_format(4, 48000, 0x33);
    EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(f.Format.nChannels, 4);
    EXPECT_EQ(f.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(f.Format.wBitsPerSample, 32);
    EXPECT_EQ(f.Format.nBlockAlign, 16);
    EXPECT_EQ(f.Format.nAvgBytesPerSec, 48000u * 16);
    EXPECT_EQ(f.Format.cbSize, 22);
    EXPECT_EQ(f.Samples.wValidBitsPerSample, 32);
    EXPECT_EQ(f.dwChannelMask, 0x33u);
    EXPECT_TRUE(IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
}

TEST(WasapiPacket, SilentPacketsBecomeZerosOfTheSameLength) {
    const MonoTime t0 = MonoTime{} + 1h;
    struct Got {
        std::vector<float> samples;
        MonoTime capture;
    };
    std::vector<Got> got;
    platform::DataCallback on_data = [&](std::span<const float> b, const CallbackInfo& info) {
        got.push_back({std::vector<float>(b.begin(), b.end()), info.capture});
    };
    // The engine's bytes of a silent packet are garbage: none of them may pass.
    const std::vector<float> garbage(2 * 1000, 7.0f);
    const std::vector<float> zeros(2 * 480, 0.0f);
    platform::hand_over_packet(garbage.data(), 1000, true, 2, 48000, zeros, CallbackInfo{t0, t0}, on_data);
    ASSERT_EQ(got.size(), 3u);  // the zeros buffer holds 480 frames
    std::size_t total = 0;
    for (const auto& g : got) {
        total += g.samples.size();
        for (float v : g.samples) ASSERT_EQ(v, 0.0f);
    }
    EXPECT_EQ(total, 2u * 1000);
    EXPECT_EQ(got[0].samples.size(), 960u);
    EXPECT_EQ(got[2].samples.size(), 80u);
    // Each piece is dated by the frames before it: 480 frames are 10 ms.
    EXPECT_EQ(got[1].capture - got[0].capture, 10ms);
    EXPECT_EQ(got[2].capture - got[0].capture, 20ms);

    got.clear();
    platform::hand_over_packet(garbage.data(), 1000, false, 2, 48000, zeros, CallbackInfo{t0, t0}, on_data);
    ASSERT_EQ(got.size(), 1u);  // a packet with data goes over as it is, in one piece
    EXPECT_EQ(got[0].samples, garbage);
}

TEST(WasapiClock, PacketAgeFromThePerformanceCounter) {
    constexpr std::int64_t f = 10'000'000;  // a counter in 100-ns ticks keeps the numbers readable
    struct Case {
        const char* what;
        std::int64_t counter;
        std::int64_t frequency;
        std::uint64_t position;
        bool flagged;
        std::int64_t age;
    };
    const Case cases[] = {
        {"a position 20 ms old", 5 * f, f, 5 * f - 200'000, false, 200'000},
        {"another frequency", 3'000'000 * 3, 3'000'000, 3 * f - 50'000, false, 50'000},
        {"flagged by the engine", 5 * f, f, 5 * f - 200'000, true, 100'000},
        {"no position", 5 * f, f, 0, false, 100'000},
        {"from the future", 5 * f, f, 5 * f + 1, false, 100'000},
        {"over 10 s old", 20 * f, f, 5 * f, false, 100'000},
    };
    for (const auto& c : cases) {
        // The fallback is the packet's own length: 480 frames at 48000 Hz, 10 ms.
        EXPECT_EQ(platform::capture_age_100ns(c.counter, c.frequency, c.position, c.flagged, 480, 48000), c.age)
            << c.what;
    }
    // A counter far past 2^63 / 10^7 ticks must not overflow the conversion.
    const std::int64_t big = std::int64_t{1} << 60;
    const std::int64_t qpf = 24'000'000;
    const auto now_100ns = static_cast<std::uint64_t>(big / qpf * 10'000'000 + big % qpf * 10'000'000 / qpf);
    EXPECT_EQ(platform::capture_age_100ns(big, qpf, now_100ns - 1234, false, 480, 48000), 1234);
}

// ---------------------------------------------------------------- live, under Wine

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

#define REQUIRE_MIC(var, name)                                                                                   \
    const auto var##_opt = env(name);                                                                            \
    if (!var##_opt) GTEST_SKIP() << name << " is not set (run through tests/e2e/windows/audio_host.test.sh)"; \
    const std::string var = *var##_opt

// The threads of this process named `name` (SetThreadDescription's text).
std::size_t threads_named(const std::string& name) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get == nullptr) return 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    std::size_t n = 0;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != GetCurrentProcessId()) continue;
        HANDLE t = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, te.th32ThreadID);
        if (t == nullptr) continue;
        PWSTR text = nullptr;
        if (SUCCEEDED(get(t, &text)) && text != nullptr) {
            if (platform::narrow(text) == name) ++n;
            LocalFree(text);
        }
        CloseHandle(t);
    }
    CloseHandle(snap);
    return n;
}

bool thread_names_readable() {
    return GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription") != nullptr;
}

std::optional<capture::InputDeviceInfo> row_named(const std::vector<capture::InputDeviceInfo>& rows, const std::string& name) {
    for (const auto& r : rows) {
        if (r.name == name) return r;
    }
    return std::nullopt;
}

TEST(WasapiHost, ListsTheEndpointsWithTheirChannelCountsAndSharedModeRates) {
    REQUIRE_MIC(ramp, "CVSB_WINE_MIC_RAMP");
    REQUIRE_MIC(quad, "CVSB_WINE_MIC_QUAD");
    REQUIRE_MIC(cd, "CVSB_WINE_MIC_CD");
    auto host = platform::make_default_audio_host();
    const auto rows = capture::list_input_devices(*host, 48000);
    EXPECT_EQ(row_named(rows, ramp), (capture::InputDeviceInfo{ramp, std::nullopt, 1, true}));
    EXPECT_EQ(row_named(rows, quad), (capture::InputDeviceInfo{quad, std::nullopt, 4, true}));
    // Its shared-mode rate is 44100 Hz: listed, not usable, never resampled.
    EXPECT_EQ(row_named(rows, cd),
              (capture::InputDeviceInfo{cd,
                               "device " + cd +
                                   " doesn't support 1ch @ 48000 Hz F32 — it runs at 44100 Hz; change its rate in "
                                   "Sound settings → "
                                   "More sound settings (Windows 10: Sound Control Panel) → Recording → the "
                                   "device → Properties → Advanced → Default Format: 48000 Hz",
                               0, false, "44100 Hz"}));
    // Fresh on every call: the same rows again.
    EXPECT_EQ(capture::list_input_devices(*host, 48000), rows);

    // A stream asked for another rate than the endpoint's is refused, not resampled.
    auto devices = host->input_devices();
    ASSERT_TRUE(devices.ok()) << devices.error().chain_text();
    for (auto& d : *devices) {
        if (d->name().ok() && *d->name() == cd) {
            auto s = d->build_input_stream({2, 48000, std::nullopt}, [](std::span<const float>, const CallbackInfo&) {},
                                           [](const std::string&) {});
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().chain_text(), "the device runs at 44100 Hz in shared mode, not 48000 Hz");
        }
    }
}

// An audio service that never answers an open must not hold a start: the open
// is given up at its deadline, and the client it makes later is only released,
// never run, while a stream opened meanwhile delivers.
TEST(WasapiHost, AnOpenPastItsDeadlineIsGivenUpAndItsLateClientNeverCallsBack) {
    REQUIRE_MIC(ramp, "CVSB_WINE_MIC_RAMP");
    auto host = platform::make_default_audio_host();
    auto devices = host->input_devices();
    ASSERT_TRUE(devices.ok()) << devices.error().chain_text();
    AudioDevice* mic = nullptr;
    for (auto& d : *devices) {
        if (d->name().ok() && *d->name() == ramp) mic = d.get();
    }
    ASSERT_NE(mic, nullptr);

    std::atomic<int> late_calls{0};
    StreamSettings past{1, 48000, host->now() - 1s};
    auto late = mic->build_input_stream(
        past, [&](std::span<const float>, const CallbackInfo&) { ++late_calls; },
        [&](const std::string&) { ++late_calls; });
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().is(ErrorCode::timed_out)) << late.error().chain_text();

    std::atomic<std::size_t> samples{0};
    auto live = mic->build_input_stream(
        {1, 48000, std::nullopt}, [&](std::span<const float> block, const CallbackInfo&) { samples += block.size(); },
        [](const std::string&) {});
    ASSERT_TRUE(live.ok()) << live.error().chain_text();
    ASSERT_TRUE((*live)->play().ok());
    for (int i = 0; i < 100 && samples.load() < 48000; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GE(samples.load(), 48000u);
    EXPECT_EQ(late_calls.load(), 0);
}

TEST(WasapiHost, OneMicDeliversEverySampleInOrder) {
    REQUIRE_MIC(ramp, "CVSB_WINE_MIC_RAMP");
    expect_one_mic_delivers_every_sample(*platform::make_default_audio_host(), ramp, true);
}

TEST(WasapiHost, FourChannelInterfaceDeinterleavesExactly) {
    REQUIRE_MIC(quad, "CVSB_WINE_MIC_QUAD");
    expect_interface_deinterleaves_exactly(*platform::make_default_audio_host(), quad);
}

TEST(WasapiHost, SharedStreamFeedsEachSlotItsOwnInput) {
    REQUIRE_MIC(quad, "CVSB_WINE_MIC_QUAD");
    expect_shared_stream_feeds_each_slot(*platform::make_default_audio_host(), quad);
}

TEST(WasapiHost, SilentEndpointStopsAndVanishingEndpointReportsAnError) {
    REQUIRE_MIC(silent, "CVSB_WINE_MIC_SILENT");
    REQUIRE_MIC(vanish, "CVSB_WINE_MIC_VANISH");
    REQUIRE_MIC(unload, "CVSB_WINE_VANISH_COMMAND");
    auto host = platform::make_default_audio_host();
    capture::CaptureConfig config;
    config.n_channels = 2;
    config.device_names = std::vector<std::string>{silent, vanish};
    auto capture = capture::start_capture(*host, config);
    ASSERT_TRUE(capture.ok()) << capture.error().chain_text();
    ASSERT_EQ(capture->slots.size(), 2u);
    auto fed = capture::take_slot_ring_consumers(capture->slots);
    ASSERT_FALSE(collect(fed[1], 4800).empty()) << "the fed endpoint delivers before it goes";
    if (thread_names_readable()) {
        EXPECT_EQ(threads_named("cvsb-capture"), 1u) << "the streams of a capture share one capture thread";
    }

    // Out of the process: the endpoint's source goes away on the audio server.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring command = platform::widen(unload);
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << unload;
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    auto status = capture->slot_statuses->at(1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!status->stream_failed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(status->stream_failed);
    const auto text = capture::read_last_error_text(*status);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->rfind("capture stream failed: ", 0), 0u) << *text;
    EXPECT_FALSE(capture->slot_statuses->at(0)->stream_failed);
    EXPECT_EQ(capture->timing_cells->at(0)->delivered.load(), 0u);
    capture = Error("stopped");  // returns although one stream never delivered and one failed
    if (thread_names_readable()) {
        EXPECT_EQ(threads_named("cvsb-capture"), 0u) << "the last stream takes the capture thread down";
    }
}

}  // namespace
}  // namespace cvsb::platform
