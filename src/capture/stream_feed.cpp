/*
 * Runs the capture-thread side of each stream. Every data callback sets the FPU mode once, turns
 * the block's callback info into an arrival time through its StreamClock, pushes the samples it
 * keeps into ring producers, and adds delivered and dropped counts to TimingCell atomics. Three
 * shapes share this path: one mic (mono, or one channel chosen by LoudestInputPicker), one device
 * fanned out to several slots by input index, and one interface keeping the first n of d channels
 * per frame. Error callbacks log and mark the affected SlotStatus entries as failed. start_stream
 * builds, checks and plays a stream before any of this runs.
 */
#include "capture/stream_feed.hpp"

#include <algorithm>
#include <limits>

#include "capture/inventory.hpp"
#include "log/logging.hpp"
#include "platform/fpu.hpp"

namespace cvsb::capture {
namespace {

constexpr std::string_view kStreamFeedTarget = "corvella_sonobridge::audio::capture";

using platform::CallbackInfo;
using platform::MonoTime;

// Returns zero when the clock did not move forward, so an out-of-order pair never wraps to a huge
// unsigned count.
std::uint64_t elapsed_ns(MonoTime from, MonoTime to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// Clamps at the uint64 maximum instead of wrapping: with a = max - 5 and b = 10 the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Arrival times are signed, so nanosecond counts above the int64 maximum are clamped to it rather
// than turning negative.
std::int64_t to_arrival(std::uint64_t ns) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(ns, kMax));
}

// A missing arrival leaves the last stored arrival_ns in place and only counts the regression.
void apply_clock(TimingCell& cell, const std::optional<std::int64_t>& arrival) {
    if (arrival) {
        cell.arrival_ns.store(*arrival, std::memory_order_relaxed);
    } else {
        cell.ts_regressions.fetch_add(1, std::memory_order_relaxed);
    }
}

// offered and pushed are counted in samples. A short push adds its lost samples and one drop
// callback. With 2 channels, losing 3 samples splits a frame, so partial_drops also rises.
void count_push(TimingCell& cell, std::uint64_t offered, std::uint64_t pushed) {
    if (pushed > 0) cell.delivered.fetch_add(pushed, std::memory_order_relaxed);
    if (offered > pushed) {
        const std::uint64_t lost = offered - pushed;
        cell.dropped.fetch_add(lost, std::memory_order_relaxed);
        cell.drop_callbacks.fetch_add(1, std::memory_order_relaxed);
        if (cell.channels >= 2 && lost % cell.channels != 0) {
            cell.partial_drops.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace

// The arrival is the first block's callback time, measured from epoch, plus how far each later
// capture timestamp lies past the first one. Example: the first callback comes 5 ms after epoch,
// and a later block is captured 10 ms after the anchor; that block's arrival is 15 ms.
std::optional<std::int64_t> StreamClock::on_block(const CallbackInfo& info) {
    if (!anchor) {
        anchor = info.capture;
        base_ns = elapsed_ns(epoch, info.callback);
        return to_arrival(base_ns);
    }
    // A block captured before the anchor gets no arrival, so the caller counts a regression
    // instead.
    if (info.capture < *anchor) return std::nullopt;
    return to_arrival(saturating_add(base_ns, elapsed_ns(*anchor, info.capture)));
}

Result<std::shared_ptr<platform::AudioStream>> start_stream(platform::AudioDevice& device,
                                                            const platform::StreamSettings& settings,
                                                            platform::DataCallback on_data,
                                                            platform::ErrorCallback on_error,
                                                            std::string build_context, std::string play_context) {
    // Build and play errors carry the caller's context strings, and an error returns before
    // anything plays.
    CVSB_TRY(std::shared_ptr<platform::AudioStream> stream,
             device.build_input_stream(settings, std::move(on_data), std::move(on_error)).context(std::move(build_context)));
    // What the listing could not tell (a source suspended while listed reports no
    // latency), the open does: a source that holds its samples too long is refused
    // before it plays, in the words the device list uses.
    if (const auto period = stream->delivery_period(); period && blocks_too_long(*period)) {
        return err_long_blocks(device_name_or_unknown(device), *period);
    }
    // Reached only when the delivery period passed the check or was unknown. If play fails, the
    // local stream pointer is dropped along with the returned error.
    CVSB_TRY_VOID(stream->play().context(std::move(play_context)));
    return stream;
}

SlotStreamState::SlotStreamState(MonoTime epoch, std::uint16_t native, std::shared_ptr<TimingCell> cell,
                                 RingProducer prod, std::shared_ptr<SlotStatus> st)
    : clock(epoch),
      native_channels(native),
      picker(native),
      timing(std::move(cell)),
      producer(std::move(prod)),
      status(std::move(st)) {}

void on_slot_stream_data(SlotStreamState& st, std::span<const float> block, const CallbackInfo& info) {
    // Runs on the first block, on the thread that calls the callback, and not again for this
    // stream.
    if (!st.fpu_set) {
        platform::set_ftz_daz();
        st.fpu_set = true;
    }
    apply_clock(*st.timing, st.clock.on_block(info));

    const std::size_t len = block.size();
    std::size_t offered = 0;
    std::size_t pushed = 0;
    // With 0 or 1 native channels the whole block goes to the ring.
    if (st.native_channels <= 1) {
        offered = len;
        pushed = st.producer.push(block.data(), len);
    } else {
        st.picker.observe(block);
        // The picker's current choice and lock state are published for status readers on every
        // block.
        st.status->selected.store(st.picker.selected, std::memory_order_relaxed);
        st.status->locked.store(st.picker.locked, std::memory_order_relaxed);
        const std::size_t stride = st.native_channels;
        // k is clamped into the frame, so a selection at or past the channel count never reads
        // beyond it. Offered counts the samples at k, k+stride, and so on below len: len 12,
        // stride 4, k 1 gives (12-1+3)/4 = 3 (indexes 1, 5, 9).
        const std::size_t k = std::min<std::size_t>(st.picker.selected, stride - 1);
        offered = k < len ? (len - k + stride - 1) / stride : 0;
        pushed = st.producer.push_strided(block.data(), len, k, stride);
    }
    count_push(*st.timing, offered, pushed);
}

// The error text is stored on the slot's status before the failed flag is raised.
void on_slot_stream_error(std::uint8_t slot, const std::string& device, SlotStatus& status, const std::string& err) {
    logging::warn(kStreamFeedTarget, "stream error",
                  {logging::num("channel", slot), logging::text("device", device), logging::display("err", err)});
    set_last_error_text(status, err);
    status.stream_failed.store(true, std::memory_order_relaxed);
}

void on_shared_stream_data(SharedStreamState& st, std::span<const float> block, const CallbackInfo& info) {
    if (!st.fpu_set) {
        platform::set_ftz_daz();
        st.fpu_set = true;
    }
    const auto arrival = st.clock.on_block(info);
    const std::size_t c = st.frame_channels;
    // Trailing samples that do not fill a frame are not counted, and every member is offered the
    // same frame count.
    const std::size_t frames = block.size() / c;
    for (auto& m : st.members) {
        // Each member's cell gets the same arrival, or the same regression.
        apply_clock(*m.timing, arrival);
        // Each member reads its own input column, clamped into the frame, from the one shared
        // block.
        const std::size_t k = std::min<std::size_t>(m.input, c - 1);
        count_push(*m.timing, frames, m.producer.push_strided(block.data(), block.size(), k, c));
    }
}

void on_shared_stream_error(const std::string& device, const std::vector<std::shared_ptr<SlotStatus>>& statuses,
                            const std::string& err) {
    logging::warn(kStreamFeedTarget, "stream error (shared endpoint)",
                  {logging::text("device", device), logging::display("err", err)});
    for (const auto& s : statuses) {
        set_last_error_text(*s, err);
        s->stream_failed.store(true, std::memory_order_relaxed);
    }
}

void on_single_device_stream_data(InterfaceStreamState& st, std::span<const float> block, const CallbackInfo& info) {
    if (!st.fpu_set) {
        platform::set_ftz_daz();
        st.fpu_set = true;
    }
    apply_clock(*st.timing, st.clock.on_block(info));

    std::size_t offered = 0;
    std::size_t pushed = 0;
    // When every delivered channel is kept, the block is pushed whole.
    if (st.d == st.n) {
        offered = block.size();
        pushed = st.producer.push(block.data(), block.size());
    } else {
        // Otherwise the first n channels of each frame are pushed, one frame at a time: with d 4,
        // n 2 and 12 samples, 3 frames offer 6 samples. The loop stops at the first short push, so
        // the rest of the block counts as dropped.
        const std::size_t frames = block.size() / st.d;
        offered = frames * st.n;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::size_t got = st.producer.push(block.data() + f * st.d, st.n);
            pushed += got;
            if (got < st.n) break;
        }
    }
    count_push(*st.timing, offered, pushed);
}

void on_single_device_stream_error(const std::vector<std::shared_ptr<SlotStatus>>& statuses, const std::string& err) {
    logging::warn(kStreamFeedTarget, "single-device stream error", {logging::display("err", err)});
    for (const auto& s : statuses) s->stream_failed.store(true, std::memory_order_relaxed);
}

}  // namespace cvsb::capture
