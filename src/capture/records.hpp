// The records of a capture, shared with the rest of the program: what a capture
// is asked for (CaptureConfig), what it consists of (CaptureHandle, CaptureSlot)
// and the cells through which its streams and their readers meet: one channel
// descriptor, one SlotStatus and one TimingCell per channel, one sample ring per
// slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/device_names.hpp"
#include "capture/sample_ring.hpp"
#include "platform/audio_host.hpp"
#include "protocol/values.hpp"
#include "util/audio_grid.hpp"
#include "util/guarded.hpp"

namespace cvsb::capture {

inline constexpr std::size_t MAX_CHANNELS = 18;
// Half a second at 48000 Hz per channel.
inline constexpr std::size_t kRingSamplesPerChannel = 24000;
// The longest a source may hold its samples and hand them over at once. A block
// twice this long would no longer fit the ring beside the one still being read,
// nor arrive within the pipeline's stall time; and a record every 100 ms could
// not show a mic whose samples come seconds late beside the others. A source
// that delivers in longer blocks is not usable.
inline constexpr std::chrono::milliseconds kLongestDeliveryBlock{250};
static_assert(kRingSamplesPerChannel >= 2 * kLongestDeliveryBlock.count() * util::kCaptureSampleRate / 1000);

enum class CaptureTopology : std::uint8_t { SingleMultiChannelDevice = 0, MultiDevice = 1 };
// "SingleMultiChannelDevice" / "MultiDevice".
std::string_view fmt_capture_topology(CaptureTopology topology);

struct CaptureConfig {
    std::optional<std::vector<std::string>> device_names;
    std::optional<std::vector<SlotBinding>> device_slots;  // MultiDevice: slotted capture
    std::uint32_t sample_rate = util::kCaptureSampleRate;
    CaptureTopology topology = CaptureTopology::MultiDevice;
    std::uint8_t n_channels = 1;
};

struct ChannelDescriptor {
    std::string device_uid;
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    std::optional<std::string> serial;
    std::optional<std::string> mic_id;
    std::optional<std::uint16_t> input;
    std::uint8_t channel = 0;

    bool operator==(const ChannelDescriptor&) const = default;
};
// The channel uid: the stable mic id when present, else the device uid. It keys
// the channel's calibration file and its label entry.
inline std::string channel_uid(const ChannelDescriptor& d) { return d.mic_id.value_or(d.device_uid); }
// "{device}#ch{input}": the label of one input of a multi-input device.
std::string input_uid(std::string_view device, std::uint16_t input);
// The device a channel label reads: the label without a trailing "#ch" and
// digits (input_uid's suffix); a label without one is the device itself.
std::string input_uid_device(std::string_view device_uid);

// SlotStatus::state values.
inline constexpr std::uint8_t kSlotStarting = 0;
inline constexpr std::uint8_t kSlotLive = 1;
inline constexpr std::uint8_t kSlotAbsent = 2;

// One per channel. Every field but the error text is a lock-free atomic; the text
// is reached only through set_last_error_text / read_last_error_text.
class SlotStatus {
public:
    SlotStatus() = default;
    SlotStatus(std::uint16_t channels_, std::uint16_t selected_, bool locked_, std::uint8_t state_)
        : channels(channels_), selected(selected_), locked(locked_), state(state_) {}

    std::atomic<std::uint16_t> channels{0};
    std::atomic<std::uint16_t> selected{0};
    std::atomic<bool> locked{false};
    std::atomic<std::uint8_t> state{kSlotStarting};
    std::atomic<bool> silent{false};
    // Set by the stream's error callback: the stream failed and delivers nothing
    // more; or at start, for a hole whose device was listed but did not open.
    // The rebind watcher counts such a slot as not bound.
    std::atomic<bool> stream_failed{false};

private:
    friend void set_last_error_text(SlotStatus& status, std::string_view text);
    friend std::optional<std::string> read_last_error_text(const SlotStatus& status);

    // The stream's last error, or why the slot did not open.
    util::Guarded<std::optional<std::string>> last_error_text_;
};
void set_last_error_text(SlotStatus& status, std::string_view text);
std::optional<std::string> read_last_error_text(const SlotStatus& status);

// "mono", "ch {selected} of {channels} (locked on signal)" or "(still listening)".
std::string describe_channel_pick(std::uint16_t channels, std::uint16_t selected, bool locked);

// Per-stream timing counters; written by one capture thread, read anywhere.
struct TimingCell {
    explicit TimingCell(std::uint16_t channels_ = 1) : channels(channels_) {}

    std::atomic<std::int64_t> arrival_ns{-1};  // since capture_epoch; -1 before the first block
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint32_t> drop_callbacks{0};
    std::atomic<std::uint32_t> partial_drops{0};
    std::atomic<std::uint32_t> ts_regressions{0};
    const std::uint16_t channels;  // samples per frame in the ring
};

// A slot or device that failed to open; the portal gets the same record in HelloAck.
using OpenFailureFrame = protocol::OpenFailureFrame;

struct CaptureSlot {
    ChannelDescriptor descriptor;
    std::shared_ptr<SlotStatus> status;
    std::shared_ptr<TimingCell> timing;
    std::optional<RingConsumer> consumer;
    std::shared_ptr<platform::AudioStream> stream;  // null for a hole; shared by a device's slots
    std::uint32_t sample_rate = util::kCaptureSampleRate;
    std::uint16_t device_channels = 0;
    std::uint8_t slot_index = 0;
};

// The one maker of a slot, every field a parameter in field order, so that a
// field added to CaptureSlot cannot be left out by one kind of capture.
CaptureSlot make_capture_slot(ChannelDescriptor descriptor, std::shared_ptr<SlotStatus> status,
                              std::shared_ptr<TimingCell> timing, RingConsumer consumer,
                              std::shared_ptr<platform::AudioStream> stream, std::uint32_t sample_rate,
                              std::uint16_t device_channels, std::uint8_t slot_index);

// The slots of a capture. Dropping or replacing the list releases the slots'
// streams in slot order (the last holder of a stream stops it), whatever order
// the vector destroys its elements in.
class CaptureSlots : public std::vector<CaptureSlot> {
public:
    CaptureSlots() = default;
    CaptureSlots(CaptureSlots&&) noexcept = default;
    CaptureSlots& operator=(CaptureSlots&& o) noexcept {
        if (this != &o) {
            release_streams();
            std::vector<CaptureSlot>::operator=(std::move(o));
        }
        return *this;
    }
    ~CaptureSlots() { release_streams(); }

    void release_streams() {
        for (auto& s : *this) s.stream.reset();
    }
};

using SharedDescriptors = std::shared_ptr<const std::vector<ChannelDescriptor>>;
using SharedSlotStatuses = std::shared_ptr<const std::vector<std::shared_ptr<SlotStatus>>>;
using SharedTimingCells = std::shared_ptr<const std::vector<std::shared_ptr<TimingCell>>>;

// A running capture. Dropping it releases the slots' streams in slot order (the
// last holder of a stream stops it); rings and cells live on with their other
// holders. Every member moves itself: a handle moved onto another first stops
// the streams of the one it replaces.
struct CaptureHandle {
    CaptureSlots slots;
    std::vector<OpenFailureFrame> open_failures;
    platform::MonoTime capture_epoch{};
    SharedDescriptors channels;
    SharedSlotStatuses slot_statuses;
    SharedTimingCells timing_cells;
    CaptureTopology topology = CaptureTopology::MultiDevice;
    bool from_saved_array = false;
};

// Moves each slot's ring consumer out, in slot order; slots already taken give none.
std::vector<RingConsumer> take_slot_ring_consumers(std::vector<CaptureSlot>& slots);

// A capture's channels as the rest of the program shares them: one
// descriptor, status and timing cell per channel, in channel order.
struct ChannelLists {
    std::vector<ChannelDescriptor> descriptors;
    std::vector<std::shared_ptr<SlotStatus>> statuses;
    std::vector<std::shared_ptr<TimingCell>> cells;
};
// Each slot's descriptor, status and cell, in slot order.
ChannelLists slot_channel_lists(const std::vector<CaptureSlot>& slots);

// The one maker of a capture handle, every kind of capture's: its slots, the
// opens that failed, its epoch, topology and origin, and its channel lists
// (the slots' own unless given: one interface stream carries every channel).
CaptureHandle make_capture_handle(CaptureSlots slots, std::vector<OpenFailureFrame> open_failures,
                                  platform::MonoTime capture_epoch, CaptureTopology topology, bool from_saved_array,
                                  std::optional<ChannelLists> channels = std::nullopt);


}  // namespace cvsb::capture
