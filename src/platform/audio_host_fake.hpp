// A scripted audio host for tests: devices with their configuration ranges,
// injected failures (enumeration, config listing, build, play), devices that
// vanish, a virtual clock, and streams whose callbacks the test drives on its own
// thread with blocks of any size. Counters tell how many streams were built, are
// running and were released.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_host.hpp"

namespace cvsb::platform {

struct FakeDeviceProfile {
    std::optional<std::string> name;  // nullopt: the name cannot be read
    std::vector<ConfigRange> configs;
    std::optional<std::string> configs_error;  // listing the ranges fails with this text
    std::optional<std::string> build_error;    // building a stream fails
    std::optional<std::string> play_error;     // starting a stream fails
    // The server answers an open of this device this long (on the virtual clock)
    // after it was asked; an open whose deadline comes first fails as a real
    // host's does. None: at once.
    std::optional<std::chrono::nanoseconds> answer_after;
    // What its streams report as their delivery period once open.
    std::optional<std::chrono::nanoseconds> delivery_period;
    SoundServer server = SoundServer::Unknown;  // the one whose settings fix its rate
};

// A 32-bit float range of `channels` covering `min_rate`..`max_rate`.
ConfigRange fake_f32_range(std::uint16_t channels, std::uint32_t min_rate = 8000, std::uint32_t max_rate = 192000);
// A device with one float range of `channels` at 48000 Hz.
FakeDeviceProfile fake_mic(std::string name, std::uint16_t channels = 1);

class FakeAudioHost : public AudioHost {
public:
    FakeAudioHost();
    ~FakeAudioHost() override;

    // ---- devices ----
    // Adds a device at the end of the enumeration order; returns its id.
    std::size_t add_device(FakeDeviceProfile profile);
    // Unplugs a device: later enumerations miss it and its handles fail.
    void remove_device(std::size_t id);
    // The device is still listed by the next `n` enumerations, then gone.
    void vanish_after_enumerations(std::size_t id, int n);
    void set_default_device(std::optional<std::size_t> id);
    // While set, every enumeration fails with this text.
    void fail_enumeration(std::optional<std::string> error);
    // Enumerations succeed `successes` more times, then fail with this text.
    void fail_enumeration_after(int successes, std::string error);
    // Enumerations asked for (an abandoned one counts from the moment it was asked).
    int enumerations() const;
    // The next `n` enumerations get stuck inside the "library" (a main loop
    // that never leaves its dispatch) until released or the host goes; like the
    // real hosts', an enumeration is abandoned after the timeout (real time).
    void hang_enumerations(int n);
    void release_hung_enumerations();
    void set_enumeration_timeout(std::chrono::milliseconds d);
    // Every enumeration takes this long on the virtual clock (a server slow to
    // answer each new connection).
    void set_enumeration_time(std::chrono::nanoseconds d);
    // Replaces a device's profile (what it is called, offers and how it fails).
    void set_profile(std::size_t id, FakeDeviceProfile profile);
    // While on, a stream on the device gets a block of silence as it starts
    // playing (on the thread that starts it), as from a server that links and
    // feeds every new stream; off (the default), only deliver() feeds it.
    void feed_new_streams(std::size_t id, bool on);

    // ---- clock ----
    MonoTime now() const override;
    void advance(std::chrono::nanoseconds d);

    // ---- streams ----
    struct StreamInfo {
        std::size_t device = 0;
        std::string device_name;
        StreamSettings settings;
        bool playing = false;
        bool released = false;
    };
    std::vector<StreamInfo> streams() const;
    std::size_t streams_built() const;
    std::size_t streams_running() const;  // playing and not yet released
    std::size_t streams_released() const;
    // Index of the newest stream built on the named device, or nullopt.
    std::optional<std::size_t> stream_of(const std::string& device_name) const;
    // Runs the stream's data callback on this thread; the callback time is now().
    // Returns false when the stream is not playing.
    bool deliver(std::size_t stream, std::span<const float> block, MonoTime capture);
    bool deliver(std::size_t stream, std::span<const float> block) { return deliver(stream, block, now()); }
    // Runs the stream's error callback.
    bool fail_stream(std::size_t stream, const std::string& error);
    // The stream reports `n` more lost-data gaps.
    void add_discontinuities(std::size_t stream, std::uint64_t n);
    // The first `n` plays wait for each other (up to 5 s of real time each), so a
    // test sees whether streams start side by side.
    void gather_plays(std::size_t n);
    // The most plays that were under way at once.
    std::size_t most_plays_at_once() const;

    // ---- AudioHost ----
    Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices() override;
    std::unique_ptr<AudioDevice> default_input_device() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace cvsb::platform
