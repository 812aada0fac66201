// The audio host: what capture needs of the OS audio layer. Enumerate input
// devices (name, supported input configuration ranges), find the default input,
// build an input stream of N float channels with a data callback (interleaved
// block plus capture timestamp) and an error callback, start it; destroying the
// stream stops it (the host's capture thread ends with the last stream of a
// capture). Streams may be built and started from several threads at once. `make_default_audio_host` gives the system's backend (PulseAudio on
// Linux, WASAPI on Windows); tests use the fake in audio_host_fake.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace cvsb::platform {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

enum class SampleFormat : std::uint8_t { I16, I32, F32, F64, Other };

struct BufferSizeRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    bool operator==(const BufferSizeRange&) const = default;
};

// One supported input configuration range as the host reports it.
struct ConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_sample_rate = 0;
    std::uint32_t max_sample_rate = 0;
    // The frames the input hands over at once; none = unknown, or whatever the
    // stream asks for.
    std::optional<BufferSizeRange> buffer_size;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const ConfigRange&) const = default;
};

// A configuration chosen from a range.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::optional<BufferSizeRange> buffer_size;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const StreamConfig&) const = default;
};

// What a stream is built with; the buffer size is always the host's default.
struct StreamSettings {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    // Building and starting the stream give up at this time (none: the host's own
    // timeout), so the streams of a capture opened side by side share one deadline.
    std::optional<MonoTime> deadline;
    // Until the server has answered any open of the host's streams they give up
    // at this earlier time instead: a server that answers nothing at all is not
    // waited for as long as one that answers the opens one by one.
    std::optional<MonoTime> silent_deadline = std::nullopt;
};

struct CallbackInfo {
    MonoTime callback;  // when the block was handed over
    MonoTime capture;   // when its first frame was captured
};

// One block of interleaved 32-bit float samples (`channels` per frame). Runs on the
// stream's capture thread; must not block, allocate or lock.
using DataCallback = std::function<void(std::span<const float> block, const CallbackInfo& info)>;
// The stream failed (its device is gone, the server dropped it) and delivers
// nothing more; the text is the host's. Same thread as the data callback.
using ErrorCallback = std::function<void(const std::string& error)>;

// The sound server that runs an input: where the user sets the rate it runs at
// differs between them.
enum class SoundServer : std::uint8_t { Unknown, PulseAudio, PipeWire, Windows };

class AudioStream {
public:
    virtual ~AudioStream() = default;  // stops the stream; never hangs
    virtual Status play() = 0;
    // Times the host saw frames lost between two blocks (its buffer overran).
    virtual std::uint64_t discontinuities() const { return 0; }
    // The longest the source may hold its samples before handing them over at
    // once, as the server set the stream up (known before play); none when the
    // host cannot tell.
    virtual std::optional<std::chrono::nanoseconds> delivery_period() const { return std::nullopt; }
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual Result<std::string> name() const = 0;
    virtual Result<std::vector<ConfigRange>> supported_input_configs() const = 0;
    virtual SoundServer sound_server() const { return SoundServer::Unknown; }
    virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamSettings& settings,
                                                                   DataCallback on_data,
                                                                   ErrorCallback on_error) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // A fresh enumeration of the input devices, in the host's order.
    virtual Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices() = 0;
    // The OS default capture device; nullptr when there is none.
    virtual std::unique_ptr<AudioDevice> default_input_device() = 0;
    // The host's monotonic clock (virtual in tests).
    virtual MonoTime now() const = 0;
};

// The system's audio host.
std::shared_ptr<AudioHost> make_default_audio_host();

}  // namespace cvsb::platform
