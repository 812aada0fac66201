#include "capture/capture.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "capture/interleave.hpp"
#include "log/logging.hpp"
#include "platform/fpu.hpp"

namespace cvsb::audio {
namespace {

constexpr std::string_view kTarget = "corvella_sonobridge::audio::capture";
constexpr const char* kUnknownName = "<unknown>";
constexpr std::uint16_t kMaxInputIndex = 17;

using platform::AudioDevice;
using platform::AudioHost;
using platform::CallbackInfo;
using platform::MonoTime;

std::uint64_t elapsed_ns(MonoTime from, MonoTime to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int64_t to_arrival(std::uint64_t ns) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(ns, kMax));
}

// The arrival clock of one stream: the first block anchors the stream's capture
// timestamps to the capture epoch; the anchor never moves.
struct StreamClock {
    explicit StreamClock(MonoTime epoch_ = {}) : epoch(epoch_) {}

    MonoTime epoch;
    std::optional<MonoTime> anchor;
    std::uint64_t base_ns = 0;

    // The new arrival_ns, or nullopt for a block captured before the anchor.
    std::optional<std::int64_t> on_block(const CallbackInfo& info) {
        if (!anchor) {
            anchor = info.capture;
            base_ns = elapsed_ns(epoch, info.callback);
            return to_arrival(base_ns);
        }
        if (info.capture < *anchor) return std::nullopt;
        return to_arrival(saturating_add(base_ns, elapsed_ns(*anchor, info.capture)));
    }
};

void apply_clock(TimingCell& cell, const std::optional<std::int64_t>& arrival) {
    if (arrival) {
        cell.arrival_ns.store(*arrival, std::memory_order_relaxed);
    } else {
        cell.ts_regressions.fetch_add(1, std::memory_order_relaxed);
    }
}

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

std::string index_list(const std::vector<std::size_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

std::string channel_uid(std::string_view device, std::uint16_t input) { return fmt::format("{}#ch{}", device, input); }

template <class T>
std::shared_ptr<const std::vector<T>> share(std::vector<T> v) {
    return std::make_shared<const std::vector<T>>(std::move(v));
}

// ---- One-mic stream ----

struct SlotStreamState {
    StreamClock clock;
    std::uint16_t native_channels;
    LoudestInputPicker picker;
    std::shared_ptr<TimingCell> timing;
    RingProducer producer;
    std::shared_ptr<SlotStatus> status;
    bool fpu_set = false;

    SlotStreamState(MonoTime epoch, std::uint16_t native, std::shared_ptr<TimingCell> cell, RingProducer prod,
                    std::shared_ptr<SlotStatus> st)
        : clock(epoch),
          native_channels(native),
          picker(native),
          timing(std::move(cell)),
          producer(std::move(prod)),
          status(std::move(st)) {}
};

void on_slot_stream_data(SlotStreamState& st, std::span<const float> block, const CallbackInfo& info) {
    if (!st.fpu_set) {
        platform::set_ftz_daz();
        st.fpu_set = true;
    }
    apply_clock(*st.timing, st.clock.on_block(info));

    const std::size_t len = block.size();
    std::size_t offered = 0;
    std::size_t pushed = 0;
    if (st.native_channels <= 1) {
        offered = len;
        pushed = st.producer.push(block.data(), len);
    } else {
        st.picker.observe(block);
        st.status->selected.store(st.picker.selected, std::memory_order_relaxed);
        st.status->locked.store(st.picker.locked, std::memory_order_relaxed);
        const std::size_t stride = st.native_channels;
        const std::size_t k = std::min<std::size_t>(st.picker.selected, stride - 1);
        offered = k < len ? (len - k + stride - 1) / stride : 0;
        pushed = st.producer.push_strided(block.data(), len, k, stride);
    }
    count_push(*st.timing, offered, pushed);
}

void on_slot_stream_error(std::uint8_t slot, const std::string& device, SlotStatus& status, const std::string& err) {
    logging::warn(kTarget, "stream error",
                  {logging::num("channel", slot), logging::text("device", device), logging::display("err", err)});
    set_last_error_text(status, err);
}

// ---- Shared interleaved stream ----

struct SharedMember {
    std::uint16_t input;
    RingProducer producer;
    std::shared_ptr<TimingCell> timing;
    std::uint64_t pushed = 0;
};

struct SharedStreamState {
    StreamClock clock;
    std::uint16_t frame_channels;
    std::vector<SharedMember> members;
    bool fpu_set = false;
};

void on_shared_stream_data(SharedStreamState& st, std::span<const float> block, const CallbackInfo& info) {
    if (!st.fpu_set) {
        platform::set_ftz_daz();
        st.fpu_set = true;
    }
    const auto arrival = st.clock.on_block(info);
    for (auto& m : st.members) apply_clock(*m.timing, arrival);

    for (auto& m : st.members) m.pushed = 0;
    const std::size_t c = st.frame_channels;
    const std::size_t len = block.size();
    for (auto& m : st.members) {
        const std::size_t k = std::min<std::size_t>(m.input, c - 1);
        m.pushed = m.producer.push_strided(block.data(), len, k, c);
    }
    const std::size_t frames = len / c;
    for (auto& m : st.members) count_push(*m.timing, frames, m.pushed);
}

void on_shared_stream_error(const std::string& device, const std::vector<std::shared_ptr<SlotStatus>>& statuses,
                            const std::string& err) {
    logging::warn(kTarget, "stream error (shared endpoint)",
                  {logging::text("device", device), logging::display("err", err)});
    for (const auto& s : statuses) set_last_error_text(*s, err);
}

// ---- Interface stream ----

struct InterfaceStreamState {
    StreamClock clock;
    std::shared_ptr<TimingCell> timing;
    RingProducer producer;
    std::uint16_t n;  // channels kept per frame
    std::uint16_t d;  // channels delivered per frame
    bool fpu_set = false;
};

void on_single_device_stream_data(InterfaceStreamState& st, std::span<const float> block, const CallbackInfo& info) {
    if (!st.fpu_set) {
        platform::set_ftz_daz();
        st.fpu_set = true;
    }
    apply_clock(*st.timing, st.clock.on_block(info));

    std::size_t offered = 0;
    std::size_t pushed = 0;
    if (st.d == st.n) {
        offered = block.size();
        pushed = st.producer.push(block.data(), block.size());
    } else {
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

void on_single_device_stream_error(const std::string& err) {
    logging::warn(kTarget, "single-device stream error", {logging::display("err", err)});
}

// A hole: the slot keeps its index, carries no stream and its ring yields nothing.
CaptureSlot make_hole(const SlotBinding& b, std::uint8_t index) {
    CaptureSlot slot;
    slot.descriptor.device_uid = b.channel ? channel_uid(b.name, *b.channel) : b.name;
    slot.descriptor.mic_id = b.mic_id;
    slot.descriptor.input = b.channel;
    slot.descriptor.channel = index;
    slot.status = std::make_shared<SlotStatus>(0, 0, false, kSlotAbsent);
    slot.timing = std::make_shared<TimingCell>(1);
    auto ring = make_sample_ring(1);  // the producer is dropped here: nothing ever writes it
    slot.consumer = std::move(ring.consumer);
    slot.sample_rate = kCaptureSampleRate;
    slot.device_channels = 0;
    slot.slot_index = index;
    return slot;
}

void fill_shared_lists(CaptureHandle& h, std::vector<ChannelDescriptor> descriptors) {
    std::vector<std::shared_ptr<SlotStatus>> statuses;
    std::vector<std::shared_ptr<TimingCell>> cells;
    for (const auto& s : h.slots) {
        statuses.push_back(s.status);
        cells.push_back(s.timing);
    }
    h.channels = share(std::move(descriptors));
    h.slot_statuses = share(std::move(statuses));
    h.timing_cells = share(std::move(cells));
}

// The members of one shared device as (slot index, input) pairs.
struct GroupMember {
    std::size_t slot;
    std::optional<std::uint16_t> input;
};

struct DeviceGroup {
    std::string device;
    std::vector<GroupMember> members;
    std::optional<std::string> conflict;
};

Result<std::vector<CaptureSlot>> open_shared_interleaved_stream(std::unique_ptr<AudioDevice> device,
                                                                const std::vector<GroupMember>& members,
                                                                std::uint32_t sample_rate, MonoTime epoch) {
    const std::string name = device_name_or_unknown(*device);
    std::uint32_t max_input = 0;
    std::string pairs;
    for (const auto& m : members) {
        const std::uint16_t input = m.input.value_or(0);
        max_input = std::max<std::uint32_t>(max_input, input);
        pairs += fmt::format("{}({}, {})", pairs.empty() ? "" : ", ", m.slot, input);
    }
    const auto min_channels = static_cast<std::uint16_t>(std::min<std::uint32_t>(max_input + 1, 65535));
    const std::string slots_text = "[" + pairs + "]";
    logging::info(kTarget, "opening one interleaved endpoint for several array slots",
                  {logging::text("device", name), logging::structural("slots", slots_text),
                   logging::num("min_channels", min_channels)});

    auto config = find_f32_input_config(*device, min_channels, sample_rate);
    if (!config) return std::move(config).error();
    const std::uint16_t c = config->channels;

    auto state = std::make_shared<SharedStreamState>();
    state->clock.epoch = epoch;
    state->frame_channels = c;
    std::vector<CaptureSlot> slots;
    std::vector<std::shared_ptr<SlotStatus>> statuses;
    for (const auto& m : members) {
        const std::uint16_t input = m.input.value_or(0);
        CaptureSlot slot;
        slot.descriptor.device_uid = channel_uid(name, input);
        slot.descriptor.product = name;
        slot.descriptor.input = input;
        slot.descriptor.channel = static_cast<std::uint8_t>(m.slot);
        slot.status = std::make_shared<SlotStatus>(c, input, true, kSlotStarting);
        slot.timing = std::make_shared<TimingCell>(1);
        auto ring = make_sample_ring(kRingSamplesPerChannel);
        slot.consumer = std::move(ring.consumer);
        slot.sample_rate = config->sample_rate;
        slot.device_channels = c;
        slot.slot_index = static_cast<std::uint8_t>(m.slot);
        state->members.push_back(SharedMember{input, std::move(ring.producer), slot.timing, 0});
        statuses.push_back(slot.status);
        slots.push_back(std::move(slot));
    }

    auto built = device->build_input_stream(
        platform::StreamSettings{c, config->sample_rate},
        [state](std::span<const float> block, const CallbackInfo& info) { on_shared_stream_data(*state, block, info); },
        [name, statuses](const std::string& err) { on_shared_stream_error(name, statuses, err); });
    if (!built) return std::move(built).error().context(fmt::format("build_input_stream for {}", name));
    auto stream = std::move(built).value();
    if (auto played = stream->play(); !played) {
        stream.reset();
        return std::move(played).error().context(fmt::format("stream.play() {}", name));
    }
    std::shared_ptr<platform::AudioStream> shared(std::move(stream));
    for (auto& s : slots) s.stream = shared;
    return slots;
}

Result<CaptureHandle> start_device_list_capture(AudioHost& host, const CaptureConfig& config) {
    const std::size_t n = config.n_channels;
    std::vector<std::unique_ptr<AudioDevice>> devices;
    std::vector<OpenFailureFrame> failures;

    if (!config.device_names) {
        auto listed = host.input_devices();
        if (!listed) return std::move(listed).error().context("failed to enumerate input devices");
        devices = collect_devices_with_configs(std::move(listed).value());
        if (devices.empty()) return Error("no audio input devices found — plug in at least one microphone");
    } else {
        for (const auto& name : *config.device_names) {
            auto found = find_input_device_by_name(host, name);
            if (!found) return std::move(found).error().context("failed to enumerate input devices");
            if (!*found) {
                logging::warn(kTarget, "selected mic not connected — skipping", {logging::text("device", name)});
                failures.push_back(OpenFailureFrame{std::nullopt, name, "not connected"});
                continue;
            }
            devices.push_back(std::move(found).value());
        }
    }

    CaptureHandle h;
    h.capture_epoch = host.now();
    std::vector<ChannelDescriptor> descriptors;
    for (auto& device : devices) {
        if (h.slots.size() >= n) break;
        const std::string name = device_name_or_unknown(*device);
        auto slot = open_mic(std::move(device), static_cast<std::uint8_t>(h.slots.size()), config, h.capture_epoch);
        if (!slot) {
            logging::warn(kTarget, "mic failed to open — skipping",
                          {logging::text("device", name), logging::display("error", slot.error().message())});
            failures.push_back(OpenFailureFrame{std::nullopt, name, slot.error().chain_text()});
            continue;
        }
        descriptors.push_back(slot->descriptor);
        h.slots.push_back(std::move(slot).value());
    }
    devices.clear();  // the rest are released unopened

    if (h.slots.empty()) {
        return Error(fmt::format("none of the connected input devices could be opened @ {} Hz F32 ({} attempted)",
                                 config.sample_rate, failures.size()));
    }
    logging::info(kTarget, "multi-device capture started",
                  {logging::num("n_devices", h.slots.size()), logging::num("n_skipped", failures.size()),
                   logging::display("topology", fmt_capture_topology(CaptureTopology::MultiDevice))});
    h.open_failures = std::move(failures);
    fill_shared_lists(h, std::move(descriptors));
    h.topology = CaptureTopology::MultiDevice;
    h.from_saved_array = false;
    return h;
}

Result<CaptureHandle> start_interface_capture(AudioHost& host, const CaptureConfig& config) {
    const std::uint16_t n = config.n_channels;
    std::unique_ptr<AudioDevice> device;
    if (config.device_names && !config.device_names->empty()) {
        const std::string& wanted = config.device_names->front();
        auto found = find_input_device_by_name(host, wanted);
        if (!found) return std::move(found).error().context("enumerate input devices");
        if (!*found) return err_no_input_device_named(wanted);
        device = std::move(found).value();
    } else {
        device = host.default_input_device();
        if (!device) return Error("no default input device");
    }

    const std::string name = device_name_or_unknown(*device);
    logging::info(kTarget, "opening single multi-channel device", {logging::text("device", name)});

    auto config_found = find_f32_input_config(*device, n, config.sample_rate);
    if (!config_found) return std::move(config_found).error();
    const std::uint16_t d = config_found->channels;

    std::vector<ChannelDescriptor> descriptors;
    for (std::uint16_t i = 0; i < n; ++i) {
        ChannelDescriptor desc;
        desc.device_uid = channel_uid(name, i);
        desc.product = name;
        desc.input = i;
        desc.channel = static_cast<std::uint8_t>(i);
        descriptors.push_back(std::move(desc));
    }

    const MonoTime epoch = host.now();
    auto ring = make_sample_ring(static_cast<std::size_t>(n) * kRingSamplesPerChannel);
    auto cell = std::make_shared<TimingCell>(n);
    auto state = std::make_shared<InterfaceStreamState>(
        InterfaceStreamState{StreamClock(epoch), cell, std::move(ring.producer), n, d});

    auto built = device->build_input_stream(
        platform::StreamSettings{d, config_found->sample_rate},
        [state](std::span<const float> block, const CallbackInfo& info) {
            on_single_device_stream_data(*state, block, info);
        },
        [](const std::string& err) { on_single_device_stream_error(err); });
    if (!built) return std::move(built).error().context("build_input_stream (single multi-channel)");
    auto stream = std::move(built).value();
    if (auto played = stream->play(); !played) {
        stream.reset();
        return std::move(played).error().context("stream.play()");
    }

    std::vector<std::shared_ptr<SlotStatus>> statuses;
    for (std::uint16_t i = 0; i < n; ++i) statuses.push_back(std::make_shared<SlotStatus>(n, i, true, kSlotStarting));

    CaptureSlot slot;
    slot.descriptor = descriptors[0];
    slot.status = statuses[0];
    slot.timing = cell;
    slot.consumer = std::move(ring.consumer);
    slot.stream = std::shared_ptr<platform::AudioStream>(std::move(stream));
    slot.sample_rate = config_found->sample_rate;
    slot.device_channels = n;
    slot.slot_index = 0;

    logging::info(kTarget, "single multi-channel capture started",
                  {logging::num("n_channels", n),
                   logging::display("topology", fmt_capture_topology(CaptureTopology::SingleMultiChannelDevice))});

    CaptureHandle h;
    h.slots.push_back(std::move(slot));
    h.capture_epoch = epoch;
    h.channels = share(std::move(descriptors));
    h.slot_statuses = share(std::move(statuses));
    h.timing_cells = share(std::vector<std::shared_ptr<TimingCell>>(n, cell));
    h.topology = CaptureTopology::SingleMultiChannelDevice;
    h.from_saved_array = false;
    return h;
}

}  // namespace

// ---- Inventory ----

std::string device_name_or_unknown(const AudioDevice& device) {
    auto name = device.name();
    return name ? std::move(name).value() : std::string(kUnknownName);
}

bool device_has_input_configs(const AudioDevice& device) {
    auto configs = device.supported_input_configs();
    return configs && !configs->empty();
}

std::vector<std::unique_ptr<AudioDevice>> collect_devices_with_configs(std::vector<std::unique_ptr<AudioDevice>> devices) {
    std::vector<std::unique_ptr<AudioDevice>> out;
    for (auto& d : devices) {
        if (device_has_input_configs(*d)) out.push_back(std::move(d));
    }
    return out;
}

Error err_unsupported_config(std::string_view name, std::uint16_t channels, std::uint32_t sample_rate) {
    return Error(fmt::format("device {} doesn't support {}ch @ {} Hz F32", name, channels, sample_rate));
}

Error err_no_input_device_named(std::string_view name) { return Error("no input device named " + logging::quote_text(name)); }

Result<platform::StreamConfig> find_f32_input_config(const AudioDevice& device, std::uint16_t min_channels,
                                                     std::uint32_t sample_rate) {
    const std::string name = device_name_or_unknown(device);
    auto ranges = device.supported_input_configs();
    if (!ranges) return std::move(ranges).error().context("query configs for " + name);
    for (const auto& r : *ranges) {
        if (r.channels >= min_channels && r.min_sample_rate <= sample_rate && r.max_sample_rate >= sample_rate &&
            r.format == platform::SampleFormat::F32) {
            return platform::StreamConfig{r.channels, sample_rate, r.buffer_size, platform::SampleFormat::F32};
        }
    }
    return err_unsupported_config(name, min_channels, sample_rate);
}

Result<std::unique_ptr<AudioDevice>> find_input_device_by_name(AudioHost& host, std::string_view name) {
    auto listed = host.input_devices();
    if (!listed) return std::move(listed).error();
    for (auto& d : *listed) {
        if (!device_has_input_configs(*d)) continue;
        auto n = d->name();
        if (n && *n == name) return std::move(d);
    }
    return std::unique_ptr<AudioDevice>();
}

std::vector<InputDeviceInfo> list_input_devices(AudioHost& host, std::uint32_t sample_rate) {
    auto listed = host.input_devices();
    if (!listed) {
        logging::warn(kTarget, "input-device enumeration failed",
                      {logging::display("error", listed.error().chain_text())});
        return {};
    }
    std::vector<InputDeviceInfo> rows;
    for (const auto& d : collect_devices_with_configs(std::move(listed).value())) {
        InputDeviceInfo row;
        row.name = device_name_or_unknown(*d);
        if (auto ranges = d->supported_input_configs()) {
            for (const auto& r : *ranges) {
                if (r.min_sample_rate <= sample_rate && r.max_sample_rate >= sample_rate &&
                    r.format == platform::SampleFormat::F32) {
                    row.max_channels = std::max(row.max_channels, r.channels);
                }
            }
        }
        auto probe = find_f32_input_config(*d, 1, sample_rate);
        if (probe) {
            row.usable = true;
        } else {
            row.probe_error = probe.error().chain_text();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- Records ----

std::string_view fmt_capture_topology(CaptureTopology topology) {
    return topology == CaptureTopology::SingleMultiChannelDevice ? "SingleMultiChannelDevice" : "MultiDevice";
}

void set_last_error_text(SlotStatus& status, std::string_view text) {
    std::lock_guard lock(status.error_mutex);
    status.last_error_text = std::string(text);
}

std::optional<std::string> read_last_error_text(const SlotStatus& status) {
    std::lock_guard lock(status.error_mutex);
    return status.last_error_text;
}

std::string describe_channel_pick(std::uint16_t channels, std::uint16_t selected, bool locked) {
    if (channels < 2) return "mono";
    return fmt::format("ch {} of {} ({})", selected, channels, locked ? "locked on signal" : "still listening");
}

std::vector<RingConsumer> take_slot_ring_consumers(std::vector<CaptureSlot>& slots) {
    std::vector<RingConsumer> out;
    for (auto& s : slots) {
        if (s.consumer) {
            out.push_back(std::move(*s.consumer));
            s.consumer.reset();
        }
    }
    return out;
}

// ---- Opening ----

Result<CaptureSlot> open_mic(std::unique_ptr<AudioDevice> device, std::uint8_t slot_index, const CaptureConfig& config,
                             MonoTime capture_epoch) {
    const std::string name = device_name_or_unknown(*device);
    logging::info(kTarget, "opening mic", {logging::num("channel", slot_index), logging::text("device", name)});

    auto found = find_f32_input_config(*device, 1, config.sample_rate);
    if (!found) return std::move(found).error();
    const std::uint16_t native = found->channels;

    CaptureSlot slot;
    slot.descriptor.device_uid = name;
    slot.descriptor.product = name;
    slot.descriptor.channel = slot_index;
    auto ring = make_sample_ring(kRingSamplesPerChannel);
    slot.status = std::make_shared<SlotStatus>(native, 0, false, kSlotStarting);
    if (native > 1) {
        logging::info(kTarget, "device negotiated interleaved capture — auto-selecting the channel that carries the mic",
                      {logging::num("channel", slot_index), logging::text("device", name),
                       logging::num("native_channels", native)});
    }
    slot.timing = std::make_shared<TimingCell>(1);
    auto state = std::make_shared<SlotStreamState>(capture_epoch, native, slot.timing, std::move(ring.producer),
                                                   slot.status);

    auto built = device->build_input_stream(
        platform::StreamSettings{native, found->sample_rate},
        [state](std::span<const float> block, const CallbackInfo& info) { on_slot_stream_data(*state, block, info); },
        [slot_index, name, status = slot.status](const std::string& err) {
            on_slot_stream_error(slot_index, name, *status, err);
        });
    if (!built) return std::move(built).error().context(fmt::format("build_input_stream for {}", name));
    auto stream = std::move(built).value();
    if (auto played = stream->play(); !played) {
        stream.reset();
        return std::move(played).error().context(fmt::format("stream.play() {}", name));
    }

    slot.consumer = std::move(ring.consumer);
    slot.stream = std::shared_ptr<platform::AudioStream>(std::move(stream));
    slot.sample_rate = found->sample_rate;
    slot.device_channels = native;
    slot.slot_index = slot_index;
    return slot;
}

Result<CaptureHandle> start_slotted_capture(AudioHost& host, CaptureConfig config, std::vector<SlotBinding> slots) {
    const std::size_t n = slots.size();
    const MonoTime epoch = host.now();
    std::vector<std::optional<CaptureSlot>> opened(n);
    std::vector<OpenFailureFrame> failures;

    std::vector<DeviceGroup> groups;
    for (std::size_t i = 0; i < n; ++i) {
        if (!slots[i].device) continue;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const DeviceGroup& x) { return x.device == *slots[i].device; });
        if (g == groups.end()) {
            groups.push_back(DeviceGroup{*slots[i].device, {}, std::nullopt});
            g = groups.end() - 1;
        }
        g->members.push_back(GroupMember{i, slots[i].channel});
    }

    for (auto& g : groups) {
        std::vector<std::size_t> whole;
        std::vector<std::size_t> inputs;
        for (const auto& m : g.members) (m.input ? inputs : whole).push_back(m.slot);
        if (!whole.empty() && !inputs.empty()) {
            g.conflict = fmt::format(
                "array slot(s) {} claim this device as one mic while slot(s) {} claim individual inputs of it — "
                "pick one or the other in the Mic array list",
                index_list(whole), index_list(inputs));
        } else {
            for (const auto& m : g.members) {
                if (m.input && *m.input > kMaxInputIndex) {
                    g.conflict = fmt::format(
                        "array slot {} names input {} of this device; the helper addresses inputs 0..{} only", m.slot,
                        *m.input, kMaxInputIndex);
                    break;
                }
            }
        }
    }

    for (const auto& g : groups) {
        auto listed = host.input_devices();
        if (!listed) return std::move(listed).error().context("failed to enumerate input devices");
        std::unique_ptr<AudioDevice> device;
        for (auto& d : *listed) {
            if (!device_has_input_configs(*d)) continue;
            auto name = d->name();
            if (name && *name == g.device) {
                device = std::move(d);
                break;
            }
        }
        listed->clear();

        if (g.conflict) {
            for (const auto& m : g.members) {
                logging::warn(kTarget, "array slots disagree about this device — the slots are kept as holes",
                              {logging::num("channel", m.slot), logging::text("device", g.device),
                               logging::display("reason", *g.conflict)});
                failures.push_back(OpenFailureFrame{static_cast<std::uint8_t>(m.slot), g.device, *g.conflict});
            }
            continue;
        }
        if (!device) {
            for (const auto& m : g.members) {
                logging::warn(kTarget, "mic vanished between enumeration and open",
                              {logging::num("channel", m.slot), logging::text("device", g.device)});
                failures.push_back(OpenFailureFrame{static_cast<std::uint8_t>(m.slot), g.device,
                                                    "vanished between enumeration and open"});
            }
            continue;
        }

        std::optional<Error> failed;
        if (g.members.size() == 1 && !g.members[0].input) {
            const std::size_t i = g.members[0].slot;
            auto slot = open_mic(std::move(device), static_cast<std::uint8_t>(i), config, epoch);
            if (slot) {
                opened[i] = std::move(slot).value();
            } else {
                failed = std::move(slot).error();
            }
        } else {
            auto shared = open_shared_interleaved_stream(std::move(device), g.members, config.sample_rate, epoch);
            if (shared) {
                for (std::size_t k = 0; k < g.members.size(); ++k) opened[g.members[k].slot] = std::move((*shared)[k]);
            } else {
                failed = std::move(shared).error();
            }
        }
        if (failed) {
            for (const auto& m : g.members) {
                logging::warn(kTarget, "mic failed to open — the slot is kept as a hole",
                              {logging::num("channel", m.slot), logging::text("device", g.device),
                               logging::display("error", failed->message())});
                failures.push_back(
                    OpenFailureFrame{static_cast<std::uint8_t>(m.slot), g.device, failed->chain_text()});
            }
        }
    }

    CaptureHandle h;
    h.capture_epoch = epoch;
    std::vector<ChannelDescriptor> descriptors;
    std::size_t n_live = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& b = slots[i];
        if (!b.device) {
            logging::warn(kTarget, "saved mic not connected — the slot is kept as a hole",
                          {logging::num("channel", i), logging::text("device", b.name)});
            failures.push_back(OpenFailureFrame{static_cast<std::uint8_t>(i), b.name, "not connected"});
        }
        CaptureSlot slot;
        if (opened[i]) {
            slot = std::move(*opened[i]);
            if (b.mic_id) slot.descriptor.mic_id = b.mic_id;
            ++n_live;
        } else {
            slot = make_hole(b, static_cast<std::uint8_t>(i));
        }
        descriptors.push_back(slot.descriptor);
        h.slots.push_back(std::move(slot));
    }

    if (n_live == 0) {
        return Error(fmt::format("no mic from the saved array is connected ({} slot(s) attempted)", n));
    }
    logging::info(kTarget, "slotted capture started — indices are preset-stable",
                  {logging::num("n_slots", n), logging::num("n_live", n_live),
                   logging::num("n_holes", failures.size()),
                   logging::display("topology", fmt_capture_topology(CaptureTopology::MultiDevice))});
    h.open_failures = std::move(failures);
    fill_shared_lists(h, std::move(descriptors));
    h.topology = CaptureTopology::MultiDevice;
    h.from_saved_array = true;
    return h;
}

Result<CaptureHandle> start_capture(AudioHost& host, CaptureConfig config) {
    if (config.n_channels == 0) return Error("n_channels must be ≥ 1");
    if (config.n_channels > MAX_CHANNELS) {
        return Error(fmt::format("n_channels {} exceeds MAX_CHANNELS {}", config.n_channels, MAX_CHANNELS));
    }
    if (config.sample_rate != kCaptureSampleRate) {
        return Error(fmt::format("sample_rate {} not supported; helper requires {} Hz", config.sample_rate,
                                 kCaptureSampleRate));
    }
    if (config.buffer_size == 0) return Error("buffer_size must be ≥ 1");
    const bool multi = config.topology == CaptureTopology::MultiDevice;
    if (config.device_slots) {
        if (multi && config.device_slots->size() != config.n_channels) {
            return Error(fmt::format("device_slots ({}) must equal n_channels ({}) in MultiDevice mode",
                                     config.device_slots->size(), config.n_channels));
        }
    } else if (config.device_names && multi && config.device_names->size() != config.n_channels) {
        return Error(fmt::format("device_names ({}) must equal n_channels ({}) in MultiDevice mode",
                                 config.device_names->size(), config.n_channels));
    }

    if (!multi) return start_interface_capture(host, config);
    if (config.device_slots) {
        auto slots = std::move(*config.device_slots);
        config.device_slots.reset();
        return start_slotted_capture(host, std::move(config), std::move(slots));
    }
    return start_device_list_capture(host, config);
}

}  // namespace cvsb::audio
