#include "capture/capture.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "capture/side_by_side.hpp"
#include "capture/stream_feed.hpp"
#include "log/logging.hpp"
#include "platform/audio_host_shared.hpp"

namespace cvsb::capture {
namespace {

constexpr std::string_view kCaptureTarget = "corvella_sonobridge::audio::capture";

using platform::AudioDevice;
using platform::AudioHost;
using platform::CallbackInfo;
using platform::MonoTime;

// ---- MultiDevice by device list ----

// The devices to open, in order: every device with input configurations, or
// each named one looked up afresh; a name not connected is logged and counted
// among the failures.
Result<std::vector<std::unique_ptr<AudioDevice>>> devices_to_open(AudioHost& host, const CaptureConfig& config,
                                                                  std::vector<OpenFailureFrame>& failures) {
    std::vector<std::unique_ptr<AudioDevice>> devices;
    if (!config.device_names) {
        CVSB_TRY(auto listed, host.input_devices().context("failed to enumerate input devices"));
        devices = collect_devices_with_configs(std::move(listed));
        if (devices.empty()) return Error("no audio input devices found — plug in at least one microphone");
        return devices;
    }
    for (const auto& name : *config.device_names) {
        CVSB_TRY(auto found, find_input_device_by_name(host, name).context("failed to enumerate input devices"));
        if (!found) {
            logging::warn(kCaptureTarget, "selected mic not connected — skipping", {logging::text("device", name)});
            failures.push_back(OpenFailureFrame{std::nullopt, name, "not connected"});
            continue;
        }
        devices.push_back(std::move(found));
    }
    return devices;
}

// The devices open side by side, as many at a time as slots are still to fill,
// each round with one deadline, until `n` are open or none is left (the rest are
// released unopened). Nothing is logged yet: the openings come in device order.
std::vector<MicOpening> open_devices_side_by_side(AudioHost& host, std::vector<std::unique_ptr<AudioDevice>> devices,
                                                  std::size_t n, const CaptureConfig& config, MonoTime epoch) {
    std::vector<MicOpening> tried;
    std::size_t next = 0;
    std::size_t opened = 0;
    while (opened < n && next < devices.size()) {
        const std::size_t round = std::min(n - opened, devices.size() - next);
        std::vector<MicOpening> results(round);
        std::vector<SideBySideOpen> opens;
        for (std::size_t k = 0; k < round; ++k) {
            opens.emplace_back([&, k, device = &devices[next + k]](const SideBySideDeadline& deadline) {
                results[k] = begin_mic(std::move(*device), static_cast<std::uint8_t>(opened + k), config, epoch,
                                       deadline);
            });
        }
        open_side_by_side(host.now(), opens);
        for (auto& r : results) {
            if (r.slot) ++opened;
            tried.push_back(std::move(r));
        }
        next += round;
    }
    return tried;
}

// The openings finished in device order, as if the devices had opened one after
// another: each opened one takes the next slot (a failed device leaves no gap),
// each failed one is logged and counted among the failures.
CaptureSlots finish_mics(std::vector<MicOpening> tried, std::vector<OpenFailureFrame>& failures) {
    CaptureSlots slots;
    for (auto& t : tried) {
        const std::string name = t.name;
        auto slot = finish_mic(std::move(t), static_cast<std::uint8_t>(slots.size()));
        if (!slot) {
            logging::warn(kCaptureTarget, "mic failed to open — skipping",
                          {logging::text("device", name), logging::display("error", slot.error().chain_text())});
            failures.push_back(OpenFailureFrame{std::nullopt, name, slot.error().chain_text()});
            continue;
        }
        slots.push_back(std::move(slot).value());
    }
    return slots;
}

Result<CaptureHandle> start_device_list_capture(AudioHost& host, const CaptureConfig& config) {
    std::vector<OpenFailureFrame> failures;
    CVSB_TRY(auto devices, devices_to_open(host, config, failures));
    const MonoTime epoch = host.now();
    auto tried = open_devices_side_by_side(host, std::move(devices), config.n_channels, config, epoch);
    CaptureSlots slots = finish_mics(std::move(tried), failures);

    if (slots.empty()) {
        return Error(fmt::format("none of the connected input devices could be opened @ {} Hz F32 ({} attempted)",
                                 config.sample_rate, failures.size()));
    }
    logging::info(kCaptureTarget, "multi-device capture started",
                  {logging::num("n_devices", slots.size()), logging::num("n_skipped", failures.size()),
                   logging::display("topology", fmt_capture_topology(CaptureTopology::MultiDevice))});
    return make_capture_handle(std::move(slots), std::move(failures), epoch, CaptureTopology::MultiDevice, false);
}

// ---- SingleMultiChannelDevice ----

// The interface: the device named first, else the system's default input.
Result<std::unique_ptr<AudioDevice>> find_interface(AudioHost& host, const CaptureConfig& config) {
    if (config.device_names && !config.device_names->empty()) {
        const std::string& wanted = config.device_names->front();
        CVSB_TRY(auto device, find_input_device_by_name(host, wanted).context("enumerate input devices"));
        if (!device) return err_no_input_device_named(wanted);
        return device;
    }
    auto device = host.default_input_device();
    if (!device) return Error("no default input device");
    return device;
}

// One descriptor and one status per interface channel, in channel order.
std::vector<ChannelDescriptor> interface_descriptors(const std::string& name, std::uint16_t n) {
    std::vector<ChannelDescriptor> descriptors;
    for (std::uint16_t i = 0; i < n; ++i) {
        ChannelDescriptor desc;
        desc.device_uid = input_uid(name, i);
        desc.product = name;
        desc.input = i;
        desc.channel = static_cast<std::uint8_t>(i);
        descriptors.push_back(std::move(desc));
    }
    return descriptors;
}

std::vector<std::shared_ptr<SlotStatus>> interface_statuses(std::uint16_t n) {
    std::vector<std::shared_ptr<SlotStatus>> statuses;
    for (std::uint16_t i = 0; i < n; ++i) statuses.push_back(std::make_shared<SlotStatus>(n, i, true, kSlotStarting));
    return statuses;
}

// The interface's one stream of its `d` channels, started, feeding the first `n`
// of each frame into one interleaved ring; the capture's one slot holds it.
Result<CaptureSlot> open_interface_slot(AudioDevice& device, const platform::StreamConfig& found, std::uint16_t n,
                                        MonoTime epoch, const std::vector<ChannelDescriptor>& descriptors,
                                        const std::vector<std::shared_ptr<SlotStatus>>& statuses) {
    const std::uint16_t d = found.channels;
    auto ring = make_sample_ring(static_cast<std::size_t>(n) * kRingSamplesPerChannel);
    auto cell = std::make_shared<TimingCell>(n);
    auto state = std::make_shared<InterfaceStreamState>(
        InterfaceStreamState{StreamClock(epoch), cell, std::move(ring.producer), n, d});
    CVSB_TRY(auto stream,
             start_stream(
                 device, platform::StreamSettings{d, found.sample_rate, std::nullopt},
                 [state](std::span<const float> block, const CallbackInfo& info) {
                     on_single_device_stream_data(*state, block, info);
                 },
                 [statuses](const std::string& err) { on_single_device_stream_error(statuses, err); },
                 "build_input_stream (single multi-channel)", "stream.play()"));
    return make_capture_slot(descriptors[0], statuses[0], cell, std::move(ring.consumer), std::move(stream),
                             found.sample_rate, n, 0);
}

Result<CaptureHandle> start_interface_capture(AudioHost& host, const CaptureConfig& config) {
    const std::uint16_t n = config.n_channels;
    CVSB_TRY(auto device, find_interface(host, config));
    const std::string name = device_name_or_unknown(*device);
    logging::info(kCaptureTarget, "opening single multi-channel device", {logging::text("device", name)});
    CVSB_TRY(const auto found, find_f32_input_config(*device, n, config.sample_rate));

    auto descriptors = interface_descriptors(name, n);
    const MonoTime epoch = host.now();
    auto statuses = interface_statuses(n);
    CVSB_TRY(auto slot, open_interface_slot(*device, found, n, epoch, descriptors, statuses));
    logging::info(kCaptureTarget, "single multi-channel capture started",
                  {logging::num("n_channels", n),
                   logging::display("topology", fmt_capture_topology(CaptureTopology::SingleMultiChannelDevice))});

    // Every channel's list entry shares the one stream's timing cell.
    ChannelLists lists{std::move(descriptors), std::move(statuses),
                       std::vector<std::shared_ptr<TimingCell>>(n, slot.timing)};
    CaptureSlots slots;
    slots.push_back(std::move(slot));
    return make_capture_handle(std::move(slots), {}, epoch, CaptureTopology::SingleMultiChannelDevice, false,
                               std::move(lists));
}

}  // namespace

platform::StreamSettings stream_settings(std::uint16_t channels, std::uint32_t rate,
                                         std::optional<SideBySideDeadline> deadline) {
    platform::StreamSettings settings{channels, rate, std::nullopt};
    if (deadline) {
        settings.deadline = deadline->all;
        settings.silent_deadline = deadline->silent;
    }
    return settings;
}

MicOpening begin_mic(std::unique_ptr<AudioDevice> device, std::uint8_t tentative_index, const CaptureConfig& config,
                     MonoTime capture_epoch, std::optional<SideBySideDeadline> deadline) {
    MicOpening o;
    o.name = device_name_or_unknown(*device);
    o.index = std::make_shared<std::atomic<std::uint8_t>>(tentative_index);
    auto found = find_f32_input_config(*device, 1, config.sample_rate);
    if (!found) {
        o.slot = std::move(found).error();
        return o;
    }
    const std::uint16_t native = found->channels;
    o.native_channels = native;

    ChannelDescriptor descriptor;
    descriptor.device_uid = o.name;
    descriptor.product = o.name;
    descriptor.channel = tentative_index;
    auto ring = make_sample_ring(kRingSamplesPerChannel);
    auto status = std::make_shared<SlotStatus>(native, 0, false, kSlotStarting);
    auto timing = std::make_shared<TimingCell>(1);
    auto state = std::make_shared<SlotStreamState>(capture_epoch, native, timing, std::move(ring.producer), status);

    auto stream = start_stream(
        *device, stream_settings(native, found->sample_rate, deadline),
        [state](std::span<const float> block, const CallbackInfo& info) { on_slot_stream_data(*state, block, info); },
        [index = o.index, name = o.name, status](const std::string& err) {
            on_slot_stream_error(index->load(std::memory_order_relaxed), name, *status, err);
        },
        fmt::format("build_input_stream for {}", o.name), fmt::format("stream.play() {}", o.name));
    if (!stream) {
        o.slot = std::move(stream).error();
        return o;
    }
    o.slot = make_capture_slot(std::move(descriptor), std::move(status), std::move(timing), std::move(ring.consumer),
                               std::move(stream).value(), found->sample_rate, native, tentative_index);
    return o;
}

Result<CaptureSlot> finish_mic(MicOpening o, std::uint8_t slot_index) {
    logging::info(kCaptureTarget, "opening mic", {logging::num("channel", slot_index), logging::text("device", o.name)});
    if (o.native_channels > 1) {
        logging::info(kCaptureTarget, "device negotiated interleaved capture — auto-selecting the channel that carries the mic",
                      {logging::num("channel", slot_index), logging::text("device", o.name),
                       logging::num("native_channels", o.native_channels)});
    }
    if (!o.slot) return std::move(o.slot).error();
    o.index->store(slot_index, std::memory_order_relaxed);
    CaptureSlot slot = std::move(o.slot).value();
    slot.descriptor.channel = slot_index;
    slot.slot_index = slot_index;
    return slot;
}

Result<CaptureHandle> start_capture(AudioHost& host, CaptureConfig config) {
    if (config.n_channels == 0) return Error("n_channels must be ≥ 1");
    if (config.n_channels > MAX_CHANNELS) {
        return Error(fmt::format("n_channels {} exceeds MAX_CHANNELS {}", config.n_channels, MAX_CHANNELS));
    }
    if (config.sample_rate != util::kCaptureSampleRate) {
        return Error(fmt::format("sample_rate {} not supported; helper requires {} Hz", config.sample_rate,
                                 util::kCaptureSampleRate));
    }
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

SideBySideDeadline side_by_side_deadline(MonoTime now, std::size_t n) {
    const auto silent = now + platform::kAudioServerTimeout;
    return SideBySideDeadline{silent, silent + kOpenShare * static_cast<int>(std::min<std::size_t>(n, MAX_CHANNELS))};
}

void log_stream_discontinuities(const CaptureHandle& capture) {
    std::vector<const platform::AudioStream*> seen;  // a shared device's slots hold one stream
    for (const auto& slot : capture.slots) {
        const platform::AudioStream* stream = slot.stream.get();
        if (stream == nullptr || std::find(seen.begin(), seen.end(), stream) != seen.end()) continue;
        seen.push_back(stream);
        if (const std::uint64_t n = stream->discontinuities(); n > 0) {
            logging::debug(kCaptureTarget, "capture stream lost frames",
                           {logging::num("channel", slot.slot_index),
                            logging::text("device", slot.descriptor.product.value_or(slot.descriptor.device_uid)),
                            logging::num("discontinuities", n)});
        }
    }
}

}  // namespace cvsb::capture
