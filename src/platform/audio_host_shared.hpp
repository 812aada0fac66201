// What the system audio hosts (PulseAudio, WASAPI) have in common: the name of
// their capture thread, the one shared object (a server connection, a capture
// thread) that the streams of a host use while any of them lives, the capture
// period on which that thread wakes for every stream at once, the time a number
// of frames lasts, the one configuration range an input offers, and calls into
// the audio library that are given up on a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/audio_host.hpp"
#include "platform/thread_name.hpp"
#include "util/error.hpp"

namespace cvsb::platform {

inline constexpr const char* kCaptureThreadName = "cvsb-capture";
// The capture thread drains every stream, then sleeps this long for all of them
// together: a wake-up costs more than the audio it hands over.
inline constexpr std::chrono::milliseconds kCapturePeriod{20};
// How long an open waits for the audio server when its caller gave no deadline.
inline constexpr std::chrono::seconds kAudioServerTimeout{5};
// How long an enumeration may take before it is abandoned: the library's own
// wait for the server (kAudioServerTimeout) and a margin.
inline constexpr std::chrono::seconds kEnumerationTimeout{7};
inline constexpr const char* kAudioCallThreadName = "cvsb-audio-call";

// "the audio server did not answer in time", as ErrorCode::timed_out.
inline Error err_no_answer() { return Error("the audio server did not answer in time", ErrorCode::timed_out); }

// How long `frames` last at `rate` (0 for rate 0).
std::chrono::nanoseconds frames_to_ns(std::uint64_t frames, std::uint32_t rate);

// The one range an input offers: its own channel count at its own rate, as 32-bit
// float. The servers convert sample formats exactly, but another rate would go
// through a resampler, so none is offered. None without channels or rate.
std::vector<ConfigRange> own_format_configs(std::uint16_t channels, std::uint32_t rate);

// Runs `job` on a thread of its own and waits for it until `deadline`. A call
// into the audio library that never returns (a main loop stuck inside a
// dispatch) is abandoned there: its thread keeps what the job made and drops
// it should the call ever return; the caller gets "the audio server did not
// answer in time" and goes on. When no thread can be started the job runs on
// the caller's thread.
//
// The thread does not end before it is detached: winpthreads (the Windows
// build's threads) hands the record of a thread that had ended when it was
// detached to the next new thread while the ending thread's exit still writes
// to it, and the new thread then starts with another thread's job or none.
template <class T>
Result<T> call_with_deadline(std::function<Result<T>()> job, MonoTime deadline) {
    struct Shared {
        std::mutex mu;
        std::condition_variable changed;
        std::function<Result<T>()> job;
        std::optional<Result<T>> result;
        bool detached = false;
    };
    auto shared = std::make_shared<Shared>();
    shared->job = std::move(job);
    std::thread thread;
    try {
        thread = std::thread([shared] {
            set_thread_name(kAudioCallThreadName);
            Result<T> r = shared->job();
            std::unique_lock lock(shared->mu);
            shared->result.emplace(std::move(r));
            shared->changed.notify_all();
            shared->changed.wait(lock, [&] { return shared->detached; });
        });
    } catch (const std::system_error&) {
        return shared->job();
    }
    thread.detach();
    std::unique_lock lock(shared->mu);
    shared->detached = true;
    shared->changed.notify_all();
    if (!shared->changed.wait_until(lock, deadline, [&] { return shared->result.has_value(); })) {
        return err_no_answer();
    }
    return std::move(*shared->result);
}

// The object the streams of a host share while any of them lives: the current
// one while it is alive and still serves, else a new one from `open`.
template <class T>
class SharedWhileStreamsLive {
public:
    template <class Open, class Serves>
    Result<std::shared_ptr<T>> acquire(Open open, Serves serves) {
        std::lock_guard lock(mu_);
        if (auto current = current_.lock(); current && serves(*current)) return current;
        CVSB_TRY(std::shared_ptr<T> fresh, open());
        current_ = fresh;
        return fresh;
    }

private:
    std::mutex mu_;
    std::weak_ptr<T> current_;
};

}  // namespace cvsb::platform
