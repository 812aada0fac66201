// The slotted MultiDevice capture of a saved array: one slot per saved slot in
// saved order, a device named by one whole-device slot opened as a one-mic stream,
// a device named by several slots (or by input) opened once and shared, and a
// hole for every slot without a device, so channel numbers stay put.
#include <algorithm>

#include <fmt/format.h>

#include "capture/capture.hpp"
#include "capture/side_by_side.hpp"
#include "capture/stream_feed.hpp"
#include "log/logging.hpp"
#include "platform/audio_host_shared.hpp"

namespace cvsb::capture {
namespace {

constexpr std::string_view kSlottedCaptureTarget = "corvella_sonobridge::audio::capture";
constexpr std::uint16_t kMaxInputIndex = 17;

using platform::AudioDevice;
using platform::AudioHost;
using platform::CallbackInfo;
using platform::MonoTime;

std::string index_list(const std::vector<std::size_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

// A hole: the slot keeps its index, carries no stream and its ring yields nothing.
CaptureSlot make_hole(const SlotBinding& b, std::uint8_t index) {
    ChannelDescriptor descriptor;
    descriptor.device_uid = b.channel ? input_uid(b.name, *b.channel) : b.name;
    descriptor.mic_id = b.mic_id;
    descriptor.input = b.channel;
    descriptor.channel = index;
    auto ring = make_sample_ring(1);  // the producer is dropped here: nothing ever writes it
    return make_capture_slot(std::move(descriptor), std::make_shared<SlotStatus>(0, 0, false, kSlotAbsent),
                             std::make_shared<TimingCell>(1), std::move(ring.consumer), nullptr, util::kCaptureSampleRate, 0,
                             index);
}

// The members of one shared device as (slot index, input) pairs.
struct GroupMember {
    std::size_t slot;
    std::optional<std::uint16_t> input;
};

// The slots bound to one device, in slot order, and why they cannot open
// together when they disagree about it.
struct DeviceGroup {
    std::string device;
    std::vector<GroupMember> members;
    std::optional<std::string> conflict;
};

// A device shared by several slots, opened without logging (so groups open side
// by side) and then finished in group order with the record open_shared_interleaved_stream
// logs first.
struct SharedOpening {
    std::string name;
    std::string slots_text;
    std::uint16_t min_channels = 1;
    Result<std::vector<CaptureSlot>> slots = Error("not opened");
};

SharedOpening begin_shared_stream(std::unique_ptr<AudioDevice> device, const std::vector<GroupMember>& members,
                                  std::uint32_t sample_rate, MonoTime epoch, std::optional<SideBySideDeadline> deadline) {
    SharedOpening o;
    o.name = device_name_or_unknown(*device);
    std::uint32_t max_input = 0;
    std::string pairs;
    for (const auto& m : members) {
        const std::uint16_t input = m.input.value_or(0);
        max_input = std::max<std::uint32_t>(max_input, input);
        pairs += fmt::format("{}({}, {})", pairs.empty() ? "" : ", ", m.slot, input);
    }
    o.min_channels = static_cast<std::uint16_t>(std::min<std::uint32_t>(max_input + 1, 65535));
    o.slots_text = "[" + pairs + "]";

    auto config = find_f32_input_config(*device, o.min_channels, sample_rate);
    if (!config) {
        o.slots = std::move(config).error();
        return o;
    }
    const std::uint16_t c = config->channels;

    auto state = std::make_shared<SharedStreamState>();
    state->clock.epoch = epoch;
    state->frame_channels = c;
    std::vector<CaptureSlot> slots;
    std::vector<std::shared_ptr<SlotStatus>> statuses;
    for (const auto& m : members) {
        const std::uint16_t input = m.input.value_or(0);
        ChannelDescriptor descriptor;
        descriptor.device_uid = input_uid(o.name, input);
        descriptor.product = o.name;
        descriptor.input = input;
        descriptor.channel = static_cast<std::uint8_t>(m.slot);
        auto ring = make_sample_ring(kRingSamplesPerChannel);
        auto status = std::make_shared<SlotStatus>(c, input, true, kSlotStarting);
        auto timing = std::make_shared<TimingCell>(1);
        state->members.push_back(SharedMember{input, std::move(ring.producer), timing});
        statuses.push_back(status);
        // The stream is set once it runs.
        slots.push_back(make_capture_slot(std::move(descriptor), std::move(status), std::move(timing),
                                          std::move(ring.consumer), nullptr, config->sample_rate, c,
                                          static_cast<std::uint8_t>(m.slot)));
    }

    auto shared = start_stream(
        *device, stream_settings(c, config->sample_rate, deadline),
        [state](std::span<const float> block, const CallbackInfo& info) { on_shared_stream_data(*state, block, info); },
        [name = o.name, statuses](const std::string& err) { on_shared_stream_error(name, statuses, err); },
        fmt::format("build_input_stream for {}", o.name), fmt::format("stream.play() {}", o.name));
    if (!shared) {
        o.slots = std::move(shared).error();
        return o;
    }
    for (auto& s : slots) s.stream = *shared;
    o.slots = std::move(slots);
    return o;
}

Result<std::vector<CaptureSlot>> finish_shared_stream(SharedOpening o) {
    logging::info(kSlottedCaptureTarget, "opening one interleaved endpoint for several array slots",
                  {logging::text("device", o.name), logging::structural("slots", o.slots_text),
                   logging::num("min_channels", o.min_channels)});
    return std::move(o.slots);
}

// Every member of a group, or one slot, kept as a hole: the WARN and the slot's
// failure frame.
void keep_as_holes(const std::vector<std::size_t>& slots, const std::string& device, std::string_view message,
                   const std::string& reason, std::optional<logging::Field> detail,
                   std::vector<OpenFailureFrame>& failures) {
    for (const auto slot : slots) {
        if (detail) {
            logging::warn(kSlottedCaptureTarget, message, {logging::num("channel", slot), logging::text("device", device), *detail});
        } else {
            logging::warn(kSlottedCaptureTarget, message, {logging::num("channel", slot), logging::text("device", device)});
        }
        failures.push_back(OpenFailureFrame{static_cast<std::uint8_t>(slot), device, reason});
    }
}

// Why the slots of one device cannot open together: some take it as one mic
// while others take its inputs, or one names an input past those addressed.
std::optional<std::string> slots_conflict(const std::vector<GroupMember>& members) {
    std::vector<std::size_t> whole;
    std::vector<std::size_t> inputs;
    for (const auto& m : members) (m.input ? inputs : whole).push_back(m.slot);
    if (!whole.empty() && !inputs.empty()) {
        return fmt::format(
            "array slot(s) {} claim this device as one mic while slot(s) {} claim individual inputs of it — "
            "pick one or the other in the Mic array list",
            index_list(whole), index_list(inputs));
    }
    for (const auto& m : members) {
        if (m.input && *m.input > kMaxInputIndex) {
            return fmt::format("array slot {} names input {} of this device; the helper addresses inputs 0..{} only",
                               m.slot, *m.input, kMaxInputIndex);
        }
    }
    return std::nullopt;
}

// The slots matched to a device grouped by that device, the groups in the order
// their devices first come; a slot without a device is in none.
std::vector<DeviceGroup> group_slots_by_device(const std::vector<SlotBinding>& slots) {
    std::vector<DeviceGroup> groups;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].device) continue;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const DeviceGroup& x) { return x.device == *slots[i].device; });
        if (g == groups.end()) {
            groups.push_back(DeviceGroup{*slots[i].device, {}, std::nullopt});
            g = groups.end() - 1;
        }
        g->members.push_back(GroupMember{i, slots[i].channel});
    }
    for (auto& g : groups) g.conflict = slots_conflict(g.members);
    return groups;
}

// Each group's device, in group order, from one enumeration before any opens;
// a device no longer listed gives none.
Result<std::vector<std::unique_ptr<AudioDevice>>> look_up_devices(AudioHost& host,
                                                                  const std::vector<DeviceGroup>& groups) {
    std::vector<std::string> names;
    for (const auto& g : groups) names.push_back(g.device);
    return find_input_devices_by_name(host, names).context("failed to enumerate input devices");
}

// What a group's open left, not yet logged: a one-mic stream, a shared one, or
// neither (its slots disagree, or its device is no longer listed).
struct GroupOpening {
    std::optional<MicOpening> mic;
    std::optional<SharedOpening> shared;
};

// Every group that can open opens side by side, each with its fair share of one
// deadline: a whole-device slot alone as a one-mic stream, any other group as
// one shared stream. The devices are taken out of `devices`.
std::vector<GroupOpening> open_groups_side_by_side(AudioHost& host, const std::vector<DeviceGroup>& groups,
                                                   std::vector<std::unique_ptr<AudioDevice>>& devices,
                                                   const CaptureConfig& config, MonoTime epoch) {
    std::vector<GroupOpening> openings(groups.size());
    std::vector<SideBySideOpen> opens;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        const auto& g = groups[k];
        if (g.conflict || !devices[k]) continue;
        if (g.members.size() == 1 && !g.members[0].input) {
            opens.emplace_back([&, k](const SideBySideDeadline& deadline) {
                openings[k].mic = begin_mic(std::move(devices[k]), static_cast<std::uint8_t>(groups[k].members[0].slot),
                                            config, epoch, deadline);
            });
        } else {
            opens.emplace_back([&, k](const SideBySideDeadline& deadline) {
                openings[k].shared = begin_shared_stream(std::move(devices[k]), groups[k].members, config.sample_rate,
                                                         epoch, deadline);
            });
        }
    }
    // The lookups' time does not count against the opens.
    open_side_by_side(host.now(), opens);
    return openings;
}

// A group's stream finished, its records logged: its slots in member order, or
// why it failed.
Result<std::vector<CaptureSlot>> finish_group_stream(const DeviceGroup& g, GroupOpening opening) {
    if (!opening.mic) return finish_shared_stream(std::move(*opening.shared));
    CVSB_TRY(auto slot, finish_mic(std::move(*opening.mic), static_cast<std::uint8_t>(g.members[0].slot)));
    std::vector<CaptureSlot> slots;
    slots.push_back(std::move(slot));
    return slots;
}

// What one slot got from its group.
struct SlotOutcome {
    std::optional<CaptureSlot> opened;
    std::optional<std::string> open_error;  // why a connected device did not open
    bool did_not_open = false;              // its device was listed but gave no stream
};

// One group finished: its slots opened, or kept as holes with the WARN and the
// failure frame that say why.
void finish_group(const DeviceGroup& g, GroupOpening opening, std::vector<SlotOutcome>& outcomes,
                  std::vector<OpenFailureFrame>& failures) {
    std::vector<std::size_t> members;
    for (const auto& m : g.members) members.push_back(m.slot);
    if (g.conflict) {
        keep_as_holes(members, g.device, "array slots disagree about this device — the slots are kept as holes",
                      *g.conflict, logging::display("reason", *g.conflict), failures);
        return;
    }
    if (!opening.mic && !opening.shared) {
        keep_as_holes(members, g.device, "mic vanished between enumeration and open",
                      "vanished between enumeration and open", std::nullopt, failures);
        for (const auto slot : members) outcomes[slot].did_not_open = true;
        return;
    }
    auto opened = finish_group_stream(g, std::move(opening));
    if (!opened) {
        // The whole chain: its innermost cause may be the fix (the privacy switch).
        const std::string why = opened.error().chain_text();
        keep_as_holes(members, g.device, "mic failed to open — the slot is kept as a hole", why,
                      logging::display("error", why), failures);
        for (const auto slot : members) {
            outcomes[slot].open_error = why;
            outcomes[slot].did_not_open = true;
        }
        return;
    }
    for (std::size_t m = 0; m < g.members.size(); ++m) outcomes[g.members[m].slot].opened = std::move((*opened)[m]);
}

// The groups finished in group order, so that their records come as if they had
// opened one after another: what each of the `n` slots got.
std::vector<SlotOutcome> finish_groups(const std::vector<DeviceGroup>& groups, std::vector<GroupOpening> openings,
                                       std::size_t n, std::vector<OpenFailureFrame>& failures) {
    std::vector<SlotOutcome> outcomes(n);
    for (std::size_t k = 0; k < groups.size(); ++k) finish_group(groups[k], std::move(openings[k]), outcomes, failures);
    return outcomes;
}

// The slot as the capture keeps it: the opened one with its saved mic id, or a
// hole that says why its device gave no stream.
CaptureSlot slot_or_hole(const SlotBinding& b, std::uint8_t index, SlotOutcome outcome) {
    if (outcome.opened) {
        CaptureSlot slot = std::move(*outcome.opened);
        if (b.mic_id) slot.descriptor.mic_id = b.mic_id;
        return slot;
    }
    CaptureSlot slot = make_hole(b, index);
    // The mic's Source tooltip says why it did not open.
    if (outcome.open_error) set_last_error_text(*slot.status, *outcome.open_error);
    // Watched like a stream that failed: it is tried again once its device opens.
    if (outcome.did_not_open) slot.status->stream_failed.store(true, std::memory_order_relaxed);
    return slot;
}

// The capture's slots in slot order; a slot without a device is logged and
// counted among the failures as it comes.
CaptureSlots place_slots(const std::vector<SlotBinding>& slots, std::vector<SlotOutcome> outcomes,
                         std::vector<OpenFailureFrame>& failures) {
    CaptureSlots placed;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].device) {
            keep_as_holes({i}, slots[i].name, "saved mic not connected — the slot is kept as a hole", "not connected",
                          std::nullopt, failures);
        }
        placed.push_back(slot_or_hole(slots[i], static_cast<std::uint8_t>(i), std::move(outcomes[i])));
    }
    return placed;
}

}  // namespace

Result<CaptureHandle> start_slotted_capture(AudioHost& host, CaptureConfig config, std::vector<SlotBinding> slots) {
    const std::size_t n = slots.size();
    const MonoTime epoch = host.now();
    const std::vector<DeviceGroup> groups = group_slots_by_device(slots);
    CVSB_TRY(auto devices, look_up_devices(host, groups));
    auto openings = open_groups_side_by_side(host, groups, devices, config, epoch);

    std::vector<OpenFailureFrame> failures;
    auto outcomes = finish_groups(groups, std::move(openings), n, failures);
    const auto n_live = static_cast<std::size_t>(
        std::count_if(outcomes.begin(), outcomes.end(), [](const SlotOutcome& o) { return o.opened.has_value(); }));
    CaptureSlots placed = place_slots(slots, std::move(outcomes), failures);

    if (n_live == 0) {
        return Error(fmt::format("no mic from the saved array is connected ({} slot(s) attempted)", n));
    }
    logging::info(kSlottedCaptureTarget, "slotted capture started — indices are preset-stable",
                  {logging::num("n_slots", n), logging::num("n_live", n_live),
                   logging::num("n_holes", failures.size()),
                   logging::display("topology", fmt_capture_topology(CaptureTopology::MultiDevice))});
    return make_capture_handle(std::move(placed), std::move(failures), epoch, CaptureTopology::MultiDevice, true);
}

}  // namespace cvsb::capture
