// Audio capture: the input-device inventory at 48000 Hz, the capture records that
// the rest of the program shares (channel descriptors, slot statuses, timing cells,
// sample rings) and the three ways to open a capture: one stream per microphone or
// per saved array slot (MultiDevice), or one multi-channel interface
// (SingleMultiChannelDevice). Everything goes through a platform::AudioHost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/device_names.hpp"
#include "capture/sample_ring.hpp"
#include "platform/audio_host.hpp"
#include "protocol/values.hpp"
#include "util/audio_grid.hpp"
#include "util/error.hpp"

namespace cvsb::audio {

inline constexpr std::size_t MAX_CHANNELS = 18;
// Half a second at 48000 Hz per channel.
inline constexpr std::size_t kRingSamplesPerChannel = 24000;

// ---- Inventory ----

struct InputDeviceInfo {
    std::string name;                        // "<unknown>" when unreadable
    std::optional<std::string> probe_error;  // the one-channel probe's error chain
    std::uint16_t max_channels = 0;          // largest F32 channel count at the rate
    bool usable = false;                     // probe succeeded

    bool operator==(const InputDeviceInfo&) const = default;
};

// A fresh inventory; never fails (an enumeration failure is logged and gives none).
std::vector<InputDeviceInfo> list_input_devices(platform::AudioHost& host, std::uint32_t sample_rate);

// True when the device lists at least one input configuration range.
bool device_has_input_configs(const platform::AudioDevice& device);
std::vector<std::unique_ptr<platform::AudioDevice>> collect_devices_with_configs(
    std::vector<std::unique_ptr<platform::AudioDevice>> devices);

// The first F32 range with at least `min_channels` channels whose rates cover
// `sample_rate`; the chosen configuration keeps that range's channel count.
Result<platform::StreamConfig> find_f32_input_config(const platform::AudioDevice& device,
                                                     std::uint16_t min_channels, std::uint32_t sample_rate);

// The device's name, or "<unknown>" when it cannot be read.
std::string device_name_or_unknown(const platform::AudioDevice& device);

// A fresh enumeration's first device with input configurations whose name equals
// `name` byte for byte; nullptr on a miss.
Result<std::unique_ptr<platform::AudioDevice>> find_input_device_by_name(platform::AudioHost& host,
                                                                        std::string_view name);

Error err_no_input_device_named(std::string_view name);
Error err_unsupported_config(std::string_view name, std::uint16_t channels, std::uint32_t sample_rate);

// ---- Capture records ----

enum class CaptureTopology : std::uint8_t { SingleMultiChannelDevice = 0, MultiDevice = 1 };
// "SingleMultiChannelDevice" / "MultiDevice".
std::string_view fmt_capture_topology(CaptureTopology topology);

struct CaptureConfig {
    std::optional<std::vector<std::string>> device_names;
    std::optional<std::vector<SlotBinding>> device_slots;  // MultiDevice: slotted capture
    std::uint32_t sample_rate = kCaptureSampleRate;
    std::uint32_t buffer_size = 128;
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

// SlotStatus::state values.
inline constexpr std::uint8_t kSlotStarting = 0;
inline constexpr std::uint8_t kSlotLive = 1;
inline constexpr std::uint8_t kSlotAbsent = 2;

// One per channel. Every field but the error text is a lock-free atomic; the text
// is reached only through set_last_error_text / read_last_error_text.
struct SlotStatus {
    SlotStatus() = default;
    SlotStatus(std::uint16_t channels_, std::uint16_t selected_, bool locked_, std::uint8_t state_)
        : channels(channels_), selected(selected_), locked(locked_), state(state_) {}

    std::atomic<std::uint16_t> channels{0};
    std::atomic<std::uint16_t> selected{0};
    std::atomic<bool> locked{false};
    std::atomic<std::uint8_t> state{kSlotStarting};
    std::atomic<bool> silent{false};

    mutable std::mutex error_mutex;
    std::optional<std::string> last_error_text;  // guarded by error_mutex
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
    std::uint32_t sample_rate = kCaptureSampleRate;
    std::uint16_t device_channels = 0;
    std::uint8_t slot_index = 0;
};

using SharedDescriptors = std::shared_ptr<const std::vector<ChannelDescriptor>>;
using SharedSlotStatuses = std::shared_ptr<const std::vector<std::shared_ptr<SlotStatus>>>;
using SharedTimingCells = std::shared_ptr<const std::vector<std::shared_ptr<TimingCell>>>;

// A running capture. Dropping it releases the slots' streams in slot order (the
// last holder of a stream stops it); rings and cells live on with their other holders.
struct CaptureHandle {
    std::vector<CaptureSlot> slots;
    std::vector<OpenFailureFrame> open_failures;
    platform::MonoTime capture_epoch{};
    SharedDescriptors channels;
    SharedSlotStatuses slot_statuses;
    SharedTimingCells timing_cells;
    CaptureTopology topology = CaptureTopology::MultiDevice;
    bool from_saved_array = false;

    CaptureHandle() = default;
    CaptureHandle(CaptureHandle&&) noexcept = default;
    CaptureHandle& operator=(CaptureHandle&& o) noexcept {
        if (this != &o) {
            release_streams();
            slots = std::move(o.slots);
            open_failures = std::move(o.open_failures);
            capture_epoch = o.capture_epoch;
            channels = std::move(o.channels);
            slot_statuses = std::move(o.slot_statuses);
            timing_cells = std::move(o.timing_cells);
            topology = o.topology;
            from_saved_array = o.from_saved_array;
        }
        return *this;
    }
    ~CaptureHandle() { release_streams(); }

    void release_streams() {
        for (auto& s : slots) s.stream.reset();
    }
};

// Moves each slot's ring consumer out, in slot order; slots already taken give none.
std::vector<RingConsumer> take_slot_ring_consumers(std::vector<CaptureSlot>& slots);

// ---- Opening a capture ----

// Validates the configuration and opens the capture it asks for; every stream
// is running when it returns. A failure leaves no stream running.
Result<CaptureHandle> start_capture(platform::AudioHost& host, CaptureConfig config);

// The MultiDevice capture of a saved array: one slot per binding, holes kept.
Result<CaptureHandle> start_slotted_capture(platform::AudioHost& host, CaptureConfig config,
                                            std::vector<SlotBinding> slots);

// One device as the source of one slot (loudest input picked on multi-channel devices).
Result<CaptureSlot> open_mic(std::unique_ptr<platform::AudioDevice> device, std::uint8_t slot_index,
                             const CaptureConfig& config, platform::MonoTime capture_epoch);

}  // namespace cvsb::audio
