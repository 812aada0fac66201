/*
 * Implements a scripted audio host for tests. Its devices, built streams, enumeration failures and
 * hangs, and a virtual clock all live in one State behind a single mutex. FakeAudioHost's setters
 * change that State. FakeDevice and FakeStream each hold a shared_ptr to the State plus a device
 * index or a stream record, so they keep the State alive after the host is gone. Enumeration runs
 * State::list under a real-time deadline. Streams are numbered in build order, and deliver and
 * fail_stream run the stored callbacks outside the lock, so a callback can call back into the host
 * without deadlocking.
 */
#include "platform/audio_host_fake.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/audio_host_shared.hpp"
#include "util/audio_grid.hpp"

namespace cvsb::platform {

// One record per built stream, shared by the State's list and its FakeStream, so tests can still
// read it after the stream object is destroyed.
struct FakeStreamRecord {
    std::size_t device = 0;
    std::string device_name;
    StreamSettings settings;
    DataCallback on_data;
    ErrorCallback on_error;
    // Set by a successful play; streams_running counts records that are playing and not released.
    bool playing = false;
    // Set by the FakeStream destructor; after that deliver and fail_stream refuse the record.
    bool released = false;
    std::uint64_t discontinuities = 0;
    std::optional<std::chrono::nanoseconds> delivery_period;
};

struct FakeDeviceRecord {
    FakeDeviceProfile profile;
    bool present = true;
    int vanish_after = -1;  // enumerations left before it goes; -1 = never
    // When set, play hands each newly started stream one block of 64 silent frames.
    bool feeds_new_streams = false;
};

struct FakeAudioHost::State {
    mutable std::mutex mu;
    std::vector<FakeDeviceRecord> devices;
    std::vector<std::shared_ptr<FakeStreamRecord>> streams;
    std::optional<std::size_t> default_device;
    // When set, every enumeration fails with this text, before the scheduled-failure counter is
    // consulted or decremented.
    std::optional<std::string> enumeration_error;
    int enumeration_successes_left = -1;  // -1: no scheduled failure
    // Returned by every enumeration once enumeration_successes_left has reached 0; the counter
    // stays at 0, so the failure persists.
    std::string scheduled_error;
    int enumerations = 0;
    std::chrono::nanoseconds enumeration_time{0};
    // Enumerations still to block until release_hung_enumerations; hangs_released is never
    // cleared, so after a release any later hang returns at once.
    int hangs_left = 0;
    bool hangs_released = false;
    std::chrono::milliseconds enumeration_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEnumerationTimeout);
    std::condition_variable released;

    Result<std::vector<std::unique_ptr<AudioDevice>>> list(const std::shared_ptr<State>& self);
    MonoTime clock = MonoTime{} + std::chrono::hours(1);
    std::size_t gather = 0;   // plays that wait for each other
    std::size_t arrived = 0;  // plays begun
    std::size_t playing_now = 0;
    // Peak of playing_now, meaning the most plays that were inside their gathering wait together.
    std::size_t most_at_once = 0;
    std::condition_variable played;
};

namespace {

class FakeStream : public AudioStream {
public:
    FakeStream(std::shared_ptr<FakeAudioHost::State> st, std::shared_ptr<FakeStreamRecord> rec)
        : st_(std::move(st)), rec_(std::move(rec)) {}
    // Taking the lock orders the release against deliver and fail_stream, which check released
    // under the same lock.
    ~FakeStream() override {
        std::lock_guard lock(st_->mu);
        rec_->released = true;
        rec_->playing = false;
        // Dropping the callbacks releases whatever they hold (ring producers, cells).
        rec_->on_data = nullptr;
        rec_->on_error = nullptr;
    }
    // Each play counts itself in and waits up to 5 seconds until gather plays have begun in total,
    // so tests can make concurrent plays meet. With gather 0 the wait returns at once. arrived is
    // never reset, so gather is compared with all plays so far. With gather 3, two plays wait
    // until a third arrives, and most_at_once reaches 3.
    Status play() override {
        std::unique_lock lock(st_->mu);
        ++st_->arrived;
        ++st_->playing_now;
        st_->most_at_once = std::max(st_->most_at_once, st_->playing_now);
        st_->played.notify_all();
        st_->played.wait_for(lock, std::chrono::seconds(5), [&] { return st_->arrived >= st_->gather; });
        --st_->playing_now;
        const auto& dev = st_->devices[rec_->device];
        // A device removed after the build still makes play fail.
        if (!dev.present) return Error("device no longer available");
        if (dev.profile.play_error) return Error(*dev.profile.play_error);
        rec_->playing = true;
        if (!dev.feeds_new_streams) return {};
        // The server feeds the new stream at once: a block of silence, outside the lock.
        const DataCallback on_data = rec_->on_data;
        // At least one channel, so a zero-channel stream still gets a 64-frame block; 2 channels
        // give 128 floats.
        const std::size_t channels = std::max<std::uint16_t>(rec_->settings.channels, 1);
        const std::vector<float> block(channels * 64, 0.0f);
        const MonoTime now = st_->clock;
        lock.unlock();
        if (on_data) on_data(block, CallbackInfo{now, now});
        return {};
    }
    std::uint64_t discontinuities() const override {
        std::lock_guard lock(st_->mu);
        return rec_->discontinuities;
    }
    std::optional<std::chrono::nanoseconds> delivery_period() const override {
        std::lock_guard lock(st_->mu);
        return rec_->delivery_period;
    }

private:
    std::shared_ptr<FakeAudioHost::State> st_;
    std::shared_ptr<FakeStreamRecord> rec_;
};

std::chrono::nanoseconds answer_time(const FakeDeviceRecord& dev) {
    // A profile without answer_after answers at once.
    return dev.profile.answer_after.value_or(std::chrono::nanoseconds(0));
}

// The deadline an open is held to: the earlier one while the server answers
// none of the opens (no device it could open answers within it).
MonoTime open_deadline(const FakeAudioHost::State& st, const StreamSettings& settings) {
    // Called only when settings.deadline is set, so dereferencing it here holds.
    if (!settings.silent_deadline) return *settings.deadline;
    // If any present device without a build error would answer by the silent deadline, the server
    // counts as answering and the full deadline applies. For example, at clock T with a silent
    // deadline of T+1s, one device answering after 0.5s is enough.
    for (const auto& dev : st.devices) {
        if (dev.present && !dev.profile.build_error && st.clock + answer_time(dev) <= *settings.silent_deadline) {
            return *settings.deadline;
        }
    }
    // No device could answer in time, so the earlier deadline applies.
    return *settings.silent_deadline;
}

class FakeDevice : public AudioDevice {
public:
    FakeDevice(std::shared_ptr<FakeAudioHost::State> st, std::size_t id) : st_(std::move(st)), id_(id) {}

    Result<std::string> name() const override {
        std::lock_guard lock(st_->mu);
        const auto& dev = st_->devices[id_];
        // A missing name fails even for a device that was removed.
        if (!dev.profile.name) return Error("device name unavailable");
        return *dev.profile.name;
    }
    Result<std::vector<ConfigRange>> supported_input_configs() const override {
        std::lock_guard lock(st_->mu);
        const auto& dev = st_->devices[id_];
        if (!dev.present) return Error("device no longer available");
        if (dev.profile.configs_error) return Error(*dev.profile.configs_error);
        return dev.profile.configs;
    }
    SoundServer sound_server() const override {
        std::lock_guard lock(st_->mu);
        return st_->devices[id_].profile.server;
    }
    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamSettings& settings, DataCallback on_data,
                                                           ErrorCallback on_error) override {
        std::lock_guard lock(st_->mu);
        const auto& dev = st_->devices[id_];
        if (!dev.present) return Error("device no longer available");
        if (dev.profile.build_error) return Error(*dev.profile.build_error);
        // Fails when the virtual clock plus the device's answer time passes the deadline that
        // applies. For example, clock T, answer_after 300ms and deadline T+200ms give this error.
        // Without a deadline, the answer time is ignored.
        if (settings.deadline && st_->clock + answer_time(dev) > open_deadline(*st_, settings)) {
            return Error("the audio server did not answer in time");
        }
        auto rec = std::make_shared<FakeStreamRecord>();
        rec->device = id_;
        rec->device_name = dev.profile.name.value_or("<unreadable>");
        rec->settings = settings;
        rec->on_data = std::move(on_data);
        rec->on_error = std::move(on_error);
        rec->delivery_period = dev.profile.delivery_period;
        // The record's position in streams is the index that deliver, fail_stream,
        // add_discontinuities and stream_of use.
        st_->streams.push_back(rec);
        return std::unique_ptr<AudioStream>(std::make_unique<FakeStream>(st_, rec));
    }

private:
    std::shared_ptr<FakeAudioHost::State> st_;
    std::size_t id_;
};

}  // namespace

ConfigRange fake_f32_range(std::uint16_t channels, std::uint32_t min_rate, std::uint32_t max_rate) {
    // Every fake range offers buffers of 64 to 8192 frames in 32-bit float.
    return ConfigRange{channels, min_rate, max_rate, BufferSizeRange{64, 8192}, SampleFormat::F32};
}

FakeDeviceProfile fake_mic(std::string name, std::uint16_t channels) {
    FakeDeviceProfile profile;
    profile.name = std::move(name);
    // One range fixed at exactly the capture rate.
    profile.configs = {fake_f32_range(channels, util::kCaptureSampleRate, util::kCaptureSampleRate)};
    return profile;
}

FakeAudioHost::FakeAudioHost() : state_(std::make_shared<State>()) {}
// Wakes enumerations still blocked in list; they hold the State, so it outlives the host.
FakeAudioHost::~FakeAudioHost() { release_hung_enumerations(); }

std::size_t FakeAudioHost::add_device(FakeDeviceProfile profile) {
    std::lock_guard lock(state_->mu);
    // Devices are never erased, only marked absent, so the returned index stays valid for the
    // host's lifetime.
    state_->devices.push_back(FakeDeviceRecord{std::move(profile)});
    return state_->devices.size() - 1;
}

void FakeAudioHost::remove_device(std::size_t id) {
    std::lock_guard lock(state_->mu);
    state_->devices.at(id).present = false;
}

// With n = 2, the device is listed by the next two enumerations and marked absent by the third;
// with n = 0, by the very next one.
void FakeAudioHost::vanish_after_enumerations(std::size_t id, int n) {
    std::lock_guard lock(state_->mu);
    state_->devices.at(id).vanish_after = n;
}

void FakeAudioHost::set_default_device(std::optional<std::size_t> id) {
    std::lock_guard lock(state_->mu);
    state_->default_device = id;
}

void FakeAudioHost::fail_enumeration(std::optional<std::string> error) {
    std::lock_guard lock(state_->mu);
    // Passing nullopt clears the error.
    state_->enumeration_error = std::move(error);
}

void FakeAudioHost::fail_enumeration_after(int successes, std::string error) {
    std::lock_guard lock(state_->mu);
    // fail_enumeration_after(2, e) lets two enumerations succeed and fails every later one; any
    // negative count schedules nothing.
    state_->enumeration_successes_left = successes;
    state_->scheduled_error = std::move(error);
}

int FakeAudioHost::enumerations() const {
    std::lock_guard lock(state_->mu);
    // Counts calls to input_devices, including those that fail, hang or time out.
    return state_->enumerations;
}

void FakeAudioHost::hang_enumerations(int n) {
    std::lock_guard lock(state_->mu);
    state_->hangs_left = n;
}

void FakeAudioHost::release_hung_enumerations() {
    std::lock_guard lock(state_->mu);
    state_->hangs_released = true;
    state_->released.notify_all();
}

void FakeAudioHost::set_enumeration_timeout(std::chrono::milliseconds d) {
    std::lock_guard lock(state_->mu);
    state_->enumeration_timeout = d;
}

void FakeAudioHost::set_enumeration_time(std::chrono::nanoseconds d) {
    std::lock_guard lock(state_->mu);
    state_->enumeration_time = d;
}

void FakeAudioHost::set_profile(std::size_t id, FakeDeviceProfile profile) {
    std::lock_guard lock(state_->mu);
    state_->devices.at(id).profile = std::move(profile);
}

void FakeAudioHost::feed_new_streams(std::size_t id, bool on) {
    std::lock_guard lock(state_->mu);
    state_->devices.at(id).feeds_new_streams = on;
}

MonoTime FakeAudioHost::now() const {
    std::lock_guard lock(state_->mu);
    return state_->clock;
}

void FakeAudioHost::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(state_->mu);
    // Only this call and each enumeration's enumeration_time move the virtual clock.
    state_->clock += d;
}

// A snapshot in build order; later changes to the records are not reflected.
std::vector<FakeAudioHost::StreamInfo> FakeAudioHost::streams() const {
    std::lock_guard lock(state_->mu);
    std::vector<StreamInfo> out;
    for (const auto& s : state_->streams) {
        out.push_back(StreamInfo{s->device, s->device_name, s->settings, s->playing, s->released});
    }
    return out;
}

std::size_t FakeAudioHost::streams_built() const {
    std::lock_guard lock(state_->mu);
    return state_->streams.size();
}

std::size_t FakeAudioHost::streams_running() const {
    std::lock_guard lock(state_->mu);
    std::size_t n = 0;
    for (const auto& s : state_->streams) n += s->playing && !s->released;
    return n;
}

std::size_t FakeAudioHost::streams_released() const {
    std::lock_guard lock(state_->mu);
    std::size_t n = 0;
    for (const auto& s : state_->streams) n += s->released;
    return n;
}

std::optional<std::size_t> FakeAudioHost::stream_of(const std::string& device_name) const {
    std::lock_guard lock(state_->mu);
    // Searches from the newest record, so a device opened again yields its latest stream.
    for (std::size_t i = state_->streams.size(); i-- > 0;) {
        if (state_->streams[i]->device_name == device_name) return i;
    }
    return std::nullopt;
}

// Returns false for an unknown index or a stream that is not playing or already released. The
// callback runs on the caller's thread after the lock is dropped.
bool FakeAudioHost::deliver(std::size_t stream, std::span<const float> block, MonoTime capture) {
    std::shared_ptr<FakeStreamRecord> rec;
    MonoTime now;
    {
        std::lock_guard lock(state_->mu);
        if (stream >= state_->streams.size()) return false;
        rec = state_->streams[stream];
        if (!rec->playing || rec->released) return false;
        now = state_->clock;
    }
    rec->on_data(block, CallbackInfo{now, capture});
    return true;
}

// Fires for any unreleased stream, even one never played; only release stops it.
bool FakeAudioHost::fail_stream(std::size_t stream, const std::string& error) {
    std::shared_ptr<FakeStreamRecord> rec;
    {
        std::lock_guard lock(state_->mu);
        if (stream >= state_->streams.size()) return false;
        rec = state_->streams[stream];
        if (rec->released) return false;
    }
    rec->on_error(error);
    return true;
}

void FakeAudioHost::add_discontinuities(std::size_t stream, std::uint64_t n) {
    std::lock_guard lock(state_->mu);
    // An unknown index is ignored.
    if (stream < state_->streams.size()) state_->streams[stream]->discontinuities += n;
}

void FakeAudioHost::gather_plays(std::size_t n) {
    std::lock_guard lock(state_->mu);
    state_->gather = n;
}

std::size_t FakeAudioHost::most_plays_at_once() const {
    std::lock_guard lock(state_->mu);
    return state_->most_at_once;
}

Result<std::vector<std::unique_ptr<AudioDevice>>> FakeAudioHost::State::list(const std::shared_ptr<State>& self) {
    std::unique_lock lock(mu);
    // The clock advances before any hang or failure, so even a failed enumeration costs
    // enumeration_time.
    clock += enumeration_time;
    if (hangs_left > 0) {
        --hangs_left;
        released.wait(lock, [&] { return hangs_released; });
    }
    if (enumeration_error) return Error(*enumeration_error);
    if (enumeration_successes_left == 0) return Error(scheduled_error);
    // The countdown is consumed only by enumerations that succeed.
    if (enumeration_successes_left > 0) --enumeration_successes_left;
    std::vector<std::unique_ptr<AudioDevice>> out;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        auto& dev = devices[i];
        // A vanish counter at 0 removes the device for this and every later enumeration.
        if (dev.present && dev.vanish_after == 0) dev.present = false;
        if (!dev.present) continue;
        // Decremented only while the device is still listed.
        if (dev.vanish_after > 0) --dev.vanish_after;
        out.push_back(std::make_unique<FakeDevice>(self, i));
    }
    return out;
}

Result<std::vector<std::unique_ptr<AudioDevice>>> FakeAudioHost::input_devices() {
    std::chrono::milliseconds timeout;
    {
        std::lock_guard lock(state_->mu);
        ++state_->enumerations;
        timeout = state_->enumeration_timeout;
    }
    // As the real hosts do: an enumeration stuck in the library is abandoned.
    return call_with_deadline<std::vector<std::unique_ptr<AudioDevice>>>(
        [st = state_] { return st->list(st); }, MonoClock::now() + timeout);
}

std::unique_ptr<AudioDevice> FakeAudioHost::default_input_device() {
    std::lock_guard lock(state_->mu);
    // Returns nullptr when no default is set or it was removed; vanish counters and enumeration
    // failures are not consulted here.
    if (!state_->default_device || !state_->devices.at(*state_->default_device).present) return nullptr;
    return std::make_unique<FakeDevice>(state_, *state_->default_device);
}

}  // namespace cvsb::platform
