/*
 * Helpers behind the capture records. They format topology names, build and parse the "#ch" input
 * labels, write and read a slot's guarded error text, and assemble slots and handles.
 * make_capture_handle takes the slots and, unless it is given channel lists, derives one
 * descriptor, status and timing cell per slot from them. It then stores each list behind a shared
 * const pointer, so every reader shares the same fixed list.
 */
#include "capture/records.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace cvsb::capture {

std::string_view fmt_capture_topology(CaptureTopology topology) {
    return topology == CaptureTopology::SingleMultiChannelDevice ? "SingleMultiChannelDevice" : "MultiDevice";
}

std::string input_uid(std::string_view device, std::uint16_t input) { return fmt::format("{}#ch{}", device, input); }

std::string input_uid_device(std::string_view device_uid) {
    // rfind takes the last "#ch", so "Mic#ch2#ch5" gives "Mic#ch2".
    const std::size_t at = device_uid.rfind("#ch");
    if (at == std::string_view::npos) return std::string(device_uid);
    const std::string_view digits = device_uid.substr(at + 3);
    // Only a non-empty all-digit suffix is stripped: "Mic#ch12" gives "Mic", but "Mic#ch" and
    // "Mic#chA" are returned whole.
    const bool all_digits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    return std::string(all_digits ? device_uid.substr(0, at) : device_uid);
}

void set_last_error_text(SlotStatus& status, std::string_view text) {
    status.last_error_text_.replace(std::string(text));
}

std::optional<std::string> read_last_error_text(const SlotStatus& status) { return status.last_error_text_.snapshot(); }

std::string describe_channel_pick(std::uint16_t channels, std::uint16_t selected, bool locked) {
    // Channel counts 0 and 1 both read "mono", whatever selected and locked are. Eight channels
    // with input 3 unlocked reads "ch 3 of 8 (still listening)".
    if (channels < 2) return "mono";
    return fmt::format("ch {} of {} ({})", selected, channels, locked ? "locked on signal" : "still listening");
}

CaptureSlot make_capture_slot(ChannelDescriptor descriptor, std::shared_ptr<SlotStatus> status,
                              std::shared_ptr<TimingCell> timing, RingConsumer consumer,
                              std::shared_ptr<platform::AudioStream> stream, std::uint32_t sample_rate,
                              std::uint16_t device_channels, std::uint8_t slot_index) {
    // Every field in order: -Wmissing-field-initializers names one left out here.
    return CaptureSlot{std::move(descriptor), std::move(status), std::move(timing), std::move(consumer),
                       std::move(stream), sample_rate, device_channels, slot_index};
}

std::vector<RingConsumer> take_slot_ring_consumers(std::vector<CaptureSlot>& slots) {
    std::vector<RingConsumer> out;
    for (auto& s : slots) {
        // A slot whose consumer was already taken is skipped, so the result can be shorter than
        // the slots. The reset makes a second call return nothing for that slot.
        if (s.consumer) {
            out.push_back(std::move(*s.consumer));
            s.consumer.reset();
        }
    }
    return out;
}

ChannelLists slot_channel_lists(const std::vector<CaptureSlot>& slots) {
    ChannelLists lists;
    for (const auto& s : slots) {
        lists.descriptors.push_back(s.descriptor);
        lists.statuses.push_back(s.status);
        lists.cells.push_back(s.timing);
    }
    return lists;
}

CaptureHandle make_capture_handle(CaptureSlots slots, std::vector<OpenFailureFrame> open_failures,
                                  platform::MonoTime capture_epoch, CaptureTopology topology, bool from_saved_array,
                                  std::optional<ChannelLists> channels) {
    // The lists are read from the slots before the slots are moved out below. Lists that are
    // passed in replace the per-slot ones entirely.
    ChannelLists lists = channels ? std::move(*channels) : slot_channel_lists(slots);
    CaptureHandle h;
    h.slots = std::move(slots);
    h.open_failures = std::move(open_failures);
    h.capture_epoch = capture_epoch;
    h.channels = std::make_shared<const std::vector<ChannelDescriptor>>(std::move(lists.descriptors));
    h.slot_statuses = std::make_shared<const std::vector<std::shared_ptr<SlotStatus>>>(std::move(lists.statuses));
    h.timing_cells = std::make_shared<const std::vector<std::shared_ptr<TimingCell>>>(std::move(lists.cells));
    h.topology = topology;
    h.from_saved_array = from_saved_array;
    return h;
}

}  // namespace cvsb::capture
