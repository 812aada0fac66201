// What runs on the capture thread: the state and the data and error callbacks of
// the three kinds of stream (one mic, a device shared by several array slots, one
// multi-channel interface). The data callbacks fill the rings and timing cells
// and never block, allocate or lock; the error callbacks log, keep the text and
// mark the slots' streams as failed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/interleave.hpp"
#include "capture/records.hpp"
#include "platform/audio_host.hpp"
#include "util/error.hpp"

namespace cvsb::capture {

// The arrival clock of one stream: the first block anchors the stream's capture
// timestamps to the capture epoch; the anchor never moves.
struct StreamClock {
    explicit StreamClock(platform::MonoTime epoch_ = {}) : epoch(epoch_) {}

    platform::MonoTime epoch;
    std::optional<platform::MonoTime> anchor;
    std::uint64_t base_ns = 0;

    // The new arrival_ns, or nullopt for a block captured before the anchor.
    std::optional<std::int64_t> on_block(const platform::CallbackInfo& info);
};

// Builds and starts a stream with the two callbacks; the errors carry the given
// contexts, and a stream that fails to start is dropped. A stream whose source
// holds its samples longer than kLongestDeliveryBlock is dropped before it plays
// (err_long_blocks).
Result<std::shared_ptr<platform::AudioStream>> start_stream(platform::AudioDevice& device,
                                                            const platform::StreamSettings& settings,
                                                            platform::DataCallback on_data,
                                                            platform::ErrorCallback on_error,
                                                            std::string build_context, std::string play_context);

// ---- One mic ----

struct SlotStreamState {
    SlotStreamState(platform::MonoTime epoch, std::uint16_t native, std::shared_ptr<TimingCell> cell,
                    RingProducer prod, std::shared_ptr<SlotStatus> st);

    StreamClock clock;
    std::uint16_t native_channels;
    LoudestInputPicker picker;
    std::shared_ptr<TimingCell> timing;
    RingProducer producer;
    std::shared_ptr<SlotStatus> status;
    bool fpu_set = false;
};

void on_slot_stream_data(SlotStreamState& st, std::span<const float> block, const platform::CallbackInfo& info);
void on_slot_stream_error(std::uint8_t slot, const std::string& device, SlotStatus& status, const std::string& err);

// ---- A device shared by several slots ----

struct SharedMember {
    std::uint16_t input;
    RingProducer producer;
    std::shared_ptr<TimingCell> timing;
};

struct SharedStreamState {
    StreamClock clock;
    std::uint16_t frame_channels = 1;
    std::vector<SharedMember> members;
    bool fpu_set = false;
};

void on_shared_stream_data(SharedStreamState& st, std::span<const float> block, const platform::CallbackInfo& info);
void on_shared_stream_error(const std::string& device, const std::vector<std::shared_ptr<SlotStatus>>& statuses,
                            const std::string& err);

// ---- One multi-channel interface ----

struct InterfaceStreamState {
    StreamClock clock;
    std::shared_ptr<TimingCell> timing;
    RingProducer producer;
    std::uint16_t n;  // channels kept per frame
    std::uint16_t d;  // channels delivered per frame
    bool fpu_set = false;
};

void on_single_device_stream_data(InterfaceStreamState& st, std::span<const float> block,
                                  const platform::CallbackInfo& info);
// No text is kept (the pipeline's health check notices the silence); every
// channel's stream is marked failed.
void on_single_device_stream_error(const std::vector<std::shared_ptr<SlotStatus>>& statuses, const std::string& err);

}  // namespace cvsb::capture
