// Mic names, zones and the listening position: "mic_labels.json" in the
// per-user folder, keyed by channel uid (`by_device_uid`) and, for channels that
// share a uid, by slot key "<active array>#<slot>" (`by_slot`). Resolves one
// ChannelLabel per capture channel (the shared table of them is
// registry/channel_labels) and performs the status window's edits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry/channel_labels.hpp"
#include "util/error.hpp"

namespace cvsb::registry {

// A channel uid's entry: the label its channels resolve to.
struct MicEntry : ChannelLabel {
    bool operator==(const MicEntry&) const = default;
};

// A slot's entry, for the channel uid it belongs to.
struct SlotEntry : ChannelLabel {
    std::string device_uid;

    bool operator==(const SlotEntry&) const = default;
};

struct LabelFile {
    std::uint32_t version = 1;
    std::map<std::string, MicEntry> by_device_uid;
    std::map<std::string, SlotEntry> by_slot;

    bool operator==(const LabelFile&) const = default;
};

// One edit from the status window.
struct LabelEdit {
    enum class Kind : std::uint8_t { Name, Zone, ListeningPosition };
    Kind kind = Kind::Name;
    std::optional<std::string> text;  // the new name or zone (none clears it)

    static LabelEdit name(std::optional<std::string> t) { return {Kind::Name, std::move(t)}; }
    static LabelEdit zone(std::optional<std::string> t) { return {Kind::Zone, std::move(t)}; }
    static LabelEdit listening_position() { return {Kind::ListeningPosition, std::nullopt}; }
};

// config_dir()/"mic_labels.json"; creates the per-user folder.
Result<std::filesystem::path> mic_labels_path();

// Never fails: unreadable = empty silently, unparsable = empty after a WARN.
LabelFile load_label_file(const std::filesystem::path& path);
LabelFile load_mic_labels();
Status write_label_file(const std::filesystem::path& path, const LabelFile& labels);
Status save_mic_labels(const LabelFile& labels);

// "<array>#<slot>", with an empty array part when no array is active.
std::string slot_key(const std::optional<std::string>& array, unsigned slot);
// The slot entry under the exact key, else under its first case variant.
std::optional<SlotEntry> find_slot_entry(const LabelFile& labels, const std::optional<std::string>& array,
                                         unsigned slot);
ChannelLabel resolve_channel_label(const LabelFile& labels, std::string_view uid,
                                   const std::optional<std::string>& array, unsigned slot, bool shared);
std::vector<ChannelLabel> resolve_channel_labels(const LabelFile& labels, const std::vector<std::string>& uids,
                                                 const std::optional<std::string>& array);
// The name saved for a device (not a channel of the running capture): its own
// entry's label, else the one label that every entry under a renumbered
// spelling of the name agrees on; none when they differ.
std::optional<std::string> saved_device_label(const LabelFile& labels, const std::string& device);
// Indices i != k, ascending, with uids[i] == uids[k].
std::vector<unsigned> slots_sharing_device(const std::vector<std::string>& uids, unsigned k);
// Moves uid's device entry (when not empty) to each listed slot that has none yet.
void move_device_label_to_slots(LabelFile& labels, std::string_view uid, const std::optional<std::string>& array,
                                const std::vector<unsigned>& slots);
// Drops slot entries whose array part names no saved array; returns the count.
unsigned prune_orphan_slot_labels(LabelFile& labels, const std::vector<std::string>& saved_array_names);

// Applies one edit to the file on disk (read afresh), rewrites it and returns
// the labels as written.
Result<LabelFile> edit_channel_label(const std::vector<std::string>& uids, unsigned k,
                                     const std::optional<std::string>& array, const LabelEdit& edit);
// The same on explicit files: the labels file and the saved-arrays file.
Result<LabelFile> edit_channel_label_at(const std::filesystem::path& labels_path, const std::filesystem::path& selection_path,
                             const std::vector<std::string>& uids, unsigned k,
                             const std::optional<std::string>& array, const LabelEdit& edit);

std::string serialize_label_file(const LabelFile& labels);
Result<LabelFile> parse_label_file(std::string_view text);

}  // namespace cvsb::registry
