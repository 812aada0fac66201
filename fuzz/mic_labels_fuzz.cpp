// "mic_labels.json": the strict parse; what parses writes and reads back
// unchanged (version aside, always 1), and resolving labels for the uids and
// slots it names, and pruning its slot entries, stay within the file's contents.
#include <cstdint>

#include "fuzz_support.hpp"
#include "registry/mic_labels.hpp"
#include "util/utf8.hpp"

using namespace cvsb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::as_text(data, size);
    if (!utf8::is_valid(text)) return 0;  // read as empty before parsing
    auto parsed = parse_label_file(text);
    if (!parsed.ok()) {
        CVSB_FUZZ_CHECK(parsed.error().message().find(" at line ") != std::string::npos, parsed.error().message());
        return 0;
    }
    LabelFile labels = std::move(*parsed);
    labels.version = 1;
    const std::string written = serialize_label_file(labels);
    auto back = parse_label_file(written);
    CVSB_FUZZ_CHECK(back.ok(), written + "\n" + (back.ok() ? "" : back.error().message()));
    back->version = 1;
    CVSB_FUZZ_CHECK(*back == labels, written);

    // Channels with the uids the file names (slot entries' uids too, so some
    // are shared), under the array names its slot keys carry.
    std::vector<std::string> uids;
    std::vector<std::string> arrays;
    for (const auto& [uid, entry] : labels.by_device_uid) uids.push_back(uid);
    for (const auto& [key, entry] : labels.by_slot) {
        uids.push_back(entry.device_uid);
        arrays.push_back(key.substr(0, key.find('#')));
    }
    std::vector<std::optional<std::string>> choices = {std::nullopt};
    for (const auto& a : arrays) choices.emplace_back(a);
    for (const auto& array : choices) {
        auto resolved = resolve_channel_labels(labels, uids, array);
        CVSB_FUZZ_CHECK(resolved.size() == uids.size(), written);
        for (unsigned k = 0; k < uids.size(); ++k) {
            (void)slots_sharing_device(uids, k);
            (void)find_slot_entry(labels, array, k);
        }
    }
    LabelFile pruned = labels;
    const unsigned removed = prune_orphan_slot_labels(pruned, arrays);
    CVSB_FUZZ_CHECK(removed + pruned.by_slot.size() == labels.by_slot.size(), written);
    for (const auto& uid : uids) {
        LabelFile moved = labels;
        move_device_label_to_slots(moved, uid, choices.back(), {0, 1, 2});
    }
    return 0;
}
