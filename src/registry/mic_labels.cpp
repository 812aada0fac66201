#include "registry/mic_labels.hpp"

#include <algorithm>

#include "registry/device_name.hpp"
#include "registry/device_prefs.hpp"
#include "log/logging.hpp"
#include "registry/store_file.hpp"
#include "util/ascii.hpp"

// The file's records. An entry writes only what it holds: an empty device
// entry is {}; a slot entry always names its uid.
namespace cvsb::util::fields {

constexpr auto kLabelRows = std::tuple{
    member("label", &registry::ChannelLabel::label, Optional, WhenSet),
    member("reference", &registry::ChannelLabel::reference, Defaulted, WhenSet),
    member("zone", &registry::ChannelLabel::zone, Optional, WhenSet),
};

template <>
struct Shape<registry::MicEntry> {
    static constexpr std::string_view name = "MicEntry";
    static constexpr auto members = kLabelRows;
};

template <>
struct Shape<registry::SlotEntry> {
    static constexpr std::string_view name = "SlotEntry";
    static constexpr auto members =
        std::tuple_cat(std::tuple{member("device_uid", &registry::SlotEntry::device_uid, Required)}, kLabelRows);
};

template <>
struct Shape<registry::LabelFile> {
    static constexpr std::string_view name = "LabelFile";
    static constexpr auto members = std::tuple{
        member<registry::VersionOne>("version", &registry::LabelFile::version, Required),
        member("by_device_uid", &registry::LabelFile::by_device_uid, Defaulted),
        member("by_slot", &registry::LabelFile::by_slot, Defaulted),
    };
};

}  // namespace cvsb::util::fields

namespace cvsb::registry {
namespace {

constexpr std::string_view kMicLabelsTarget = "corvella_sonobridge::mic_labels";

const StoreDescriptor kLabelStore{
    "mic_labels.json",
    kMicLabelsTarget,
    "mic label file unreadable — continuing with no labels",
    "persist mic labels to ",
};

}  // namespace

Result<std::filesystem::path> mic_labels_path() { return store_path(kLabelStore); }

std::string serialize_label_file(const LabelFile& labels) { return store_text(labels); }

Result<LabelFile> parse_label_file(std::string_view text) { return parse_store<LabelFile>(text); }

LabelFile load_label_file(const std::filesystem::path& path) {
    auto read = load_store<LabelFile>(kLabelStore, path);
    read.file.version = 1;
    return std::move(read.file);
}

LabelFile load_mic_labels() {
    auto path = mic_labels_path();
    if (!path.ok()) return LabelFile{};
    return load_label_file(*path);
}

Status write_label_file(const std::filesystem::path& path, const LabelFile& labels) {
    CVSB_TRY_VOID(save_store(kLabelStore, path, labels));
    return {};
}

Status save_mic_labels(const LabelFile& labels) {
    CVSB_TRY(auto path, mic_labels_path());
    return write_label_file(path, labels);
}

std::string slot_key(const std::optional<std::string>& array, unsigned slot) {
    return (array ? *array : std::string()) + "#" + std::to_string(slot);
}

std::optional<SlotEntry> find_slot_entry(const LabelFile& labels, const std::optional<std::string>& array,
                                         unsigned slot) {
    const std::string key = slot_key(array, slot);
    if (auto it = labels.by_slot.find(key); it != labels.by_slot.end()) return it->second;
    for (const auto& [k, e] : labels.by_slot) {
        if (util::equal_ignoring_ascii_case(k, key)) return e;
    }
    return std::nullopt;
}

ChannelLabel resolve_channel_label(const LabelFile& labels, std::string_view uid,
                                   const std::optional<std::string>& array, unsigned slot, bool shared) {
    auto slot_entry = find_slot_entry(labels, array, slot);
    if (slot_entry && slot_entry->device_uid != uid) slot_entry.reset();
    auto dev = labels.by_device_uid.find(std::string(uid));
    const MicEntry* device_entry = dev != labels.by_device_uid.end() ? &dev->second : nullptr;

    if (shared) {
        if (slot_entry) return *slot_entry;
        if (!device_entry) return {};
        // A uid-wide listening position cannot tell the sharing channels apart.
        ChannelLabel label = *device_entry;
        label.reference = false;
        return label;
    }
    if (device_entry) return *device_entry;
    if (slot_entry) return *slot_entry;
    return {};
}

std::vector<ChannelLabel> resolve_channel_labels(const LabelFile& labels, const std::vector<std::string>& uids,
                                                 const std::optional<std::string>& array) {
    std::vector<ChannelLabel> out;
    out.reserve(uids.size());
    for (std::size_t i = 0; i < uids.size(); ++i) {
        bool shared = std::count(uids.begin(), uids.end(), uids[i]) > 1;
        out.push_back(resolve_channel_label(labels, uids[i], array, static_cast<unsigned>(i), shared));
    }
    return out;
}

std::optional<std::string> saved_device_label(const LabelFile& labels, const std::string& device) {
    const registry::SameDevice wanted(device);
    for (const auto pass : registry::SameDevice::kPasses) {
        std::vector<std::string> found;
        for (const auto& [key, entry] : labels.by_device_uid) {
            if (entry.label && wanted.matches(key, pass)) found.push_back(*entry.label);
        }
        if (found.empty()) continue;
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        if (found.size() == 1) return found.front();
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<unsigned> slots_sharing_device(const std::vector<std::string>& uids, unsigned k) {
    std::vector<unsigned> out;
    if (k >= uids.size()) return out;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        if (i != k && uids[i] == uids[k]) out.push_back(static_cast<unsigned>(i));
    }
    return out;
}

void move_device_label_to_slots(LabelFile& labels, std::string_view uid, const std::optional<std::string>& array,
                                const std::vector<unsigned>& slots) {
    auto it = labels.by_device_uid.find(std::string(uid));
    if (it == labels.by_device_uid.end()) return;
    MicEntry moved = std::move(it->second);
    labels.by_device_uid.erase(it);
    if (moved.empty()) return;
    for (unsigned s : slots) {
        const std::string key = slot_key(array, s);
        bool taken = std::any_of(labels.by_slot.begin(), labels.by_slot.end(),
                                 [&](const auto& kv) { return util::equal_ignoring_ascii_case(kv.first, key); });
        if (taken) continue;
        labels.by_slot.emplace(key, SlotEntry{moved, std::string(uid)});
    }
}

unsigned prune_orphan_slot_labels(LabelFile& labels, const std::vector<std::string>& saved_array_names) {
    unsigned removed = 0;
    for (auto it = labels.by_slot.begin(); it != labels.by_slot.end();) {
        const std::string& key = it->first;
        auto hash = key.rfind('#');  // array names may themselves hold "#"
        bool orphan;
        if (hash == std::string::npos) {
            orphan = true;
        } else {
            std::string_view array_part(key.data(), hash);
            orphan = !array_part.empty() &&
                     std::none_of(saved_array_names.begin(), saved_array_names.end(),
                                  [&](const std::string& n) { return util::equal_ignoring_ascii_case(n, array_part); });
        }
        if (orphan) {
            it = labels.by_slot.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

namespace {

void apply_edit(ChannelLabel& e, const LabelEdit& edit) {
    switch (edit.kind) {
        case LabelEdit::Kind::Name: e.label = edit.text; break;
        case LabelEdit::Kind::Zone: e.zone = edit.text; break;
        case LabelEdit::Kind::ListeningPosition: e.reference = true; break;
    }
}

// Clears `reference` on the entry a channel resolves through, dropping the
// entry when nothing else is left in it.
void clear_listening_position(LabelFile& labels, const std::vector<std::string>& uids, unsigned i,
                              const std::optional<std::string>& array, bool shared) {
    const std::string& uid = uids[i];
    auto dev = labels.by_device_uid.find(uid);
    if (!shared && dev != labels.by_device_uid.end()) {
        dev->second.reference = false;
        if (dev->second.empty()) labels.by_device_uid.erase(dev);
        return;
    }
    const std::string key = slot_key(array, i);
    auto it = labels.by_slot.find(key);
    if (it == labels.by_slot.end()) {
        it = std::find_if(labels.by_slot.begin(), labels.by_slot.end(),
                          [&](const auto& kv) { return util::equal_ignoring_ascii_case(kv.first, key); });
    }
    if (it == labels.by_slot.end() || it->second.device_uid != uid) return;
    it->second.reference = false;
    if (it->second.empty()) labels.by_slot.erase(it);
}

// The listening position stays single among the channels: when an edit leaves
// several of them marked (a uid-wide mark copied to the slots of a shared uid),
// the edited channel keeps it, else the first marked one.
void keep_single_listening_position(LabelFile& labels, const std::vector<std::string>& uids, unsigned k,
                                    const std::optional<std::string>& array) {
    auto resolved = resolve_channel_labels(labels, uids, array);
    std::vector<unsigned> marked;
    for (unsigned i = 0; i < resolved.size(); ++i) {
        if (resolved[i].reference) marked.push_back(i);
    }
    if (marked.size() < 2) return;
    unsigned keep = std::find(marked.begin(), marked.end(), k) != marked.end() ? k : marked.front();
    for (unsigned i : marked) {
        if (i == keep) continue;
        bool shared = std::count(uids.begin(), uids.end(), uids[i]) > 1;
        clear_listening_position(labels, uids, i, array, shared);
    }
}

// The edit on a file already loaded; saved_arrays is none when they could not
// be read, and then nothing is pruned.
void edit_labels(LabelFile& labels, const std::vector<std::string>& uids, unsigned k,
                 const std::optional<std::string>& array, const LabelEdit& edit,
                 const std::optional<std::vector<std::string>>& saved_arrays) {
    const std::string& uid = uids[k];
    const auto sharing = slots_sharing_device(uids, k);
    const std::string key = slot_key(array, k);

    if (edit.kind == LabelEdit::Kind::ListeningPosition) {
        // The listening position is single: clear it everywhere first.
        for (auto it = labels.by_device_uid.begin(); it != labels.by_device_uid.end();) {
            it->second.reference = false;
            it = it->second.empty() ? labels.by_device_uid.erase(it) : std::next(it);
        }
        for (auto it = labels.by_slot.begin(); it != labels.by_slot.end();) {
            it->second.reference = false;
            it = it->second.empty() ? labels.by_slot.erase(it) : std::next(it);
        }
    }

    if (sharing.empty()) {
        ChannelLabel base = resolve_channel_label(labels, uid, array, k, false);
        MicEntry updated{base};
        apply_edit(updated, edit);
        if (auto it = labels.by_slot.find(key); it != labels.by_slot.end() && it->second.device_uid == uid) {
            labels.by_slot.erase(it);
        }
        if (updated.empty()) {
            labels.by_device_uid.erase(uid);
        } else {
            labels.by_device_uid[uid] = std::move(updated);
        }
    } else {
        SlotEntry updated{{}, uid};
        if (auto found = find_slot_entry(labels, array, k); found && found->device_uid == uid) updated = *found;
        apply_edit(updated, edit);
        move_device_label_to_slots(labels, uid, array, sharing);
        std::erase_if(labels.by_slot, [&](const auto& kv) { return util::equal_ignoring_ascii_case(kv.first, key); });
        if (!updated.empty()) labels.by_slot[key] = std::move(updated);
    }

    if (saved_arrays) {
        unsigned pruned = prune_orphan_slot_labels(labels, *saved_arrays);
        if (pruned > 0) {
            logging::info(kMicLabelsTarget, "dropped mic-label slot entries for presets that no longer exist",
                          {logging::num("pruned", pruned)});
        }
    }

    // Judged on what will be written: a mark on a pruned entry must not cost another channel its mark.
    keep_single_listening_position(labels, uids, k, array);
}

std::optional<std::vector<std::string>> saved_array_names(const std::filesystem::path& selection_path) {
    auto read = read_device_selection(selection_path);
    if (read.invalid()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& [name, _] : read.file.arrays) names.push_back(name);
    return names;
}

}  // namespace

Result<LabelFile> edit_channel_label_at(const std::filesystem::path& labels_path,
                                        const std::filesystem::path& selection_path,
                                        const std::vector<std::string>& uids, unsigned k,
                                        const std::optional<std::string>& array, const LabelEdit& edit) {
    if (k >= uids.size()) return Error("no channel " + std::to_string(k) + " to label");
    auto saved = saved_array_names(selection_path);
    LabelFile labels = load_label_file(labels_path);
    edit_labels(labels, uids, k, array, edit, saved);
    CVSB_TRY_VOID(write_label_file(labels_path, labels));
    return labels;
}

Result<LabelFile> edit_channel_label(const std::vector<std::string>& uids, unsigned k,
                                     const std::optional<std::string>& array, const LabelEdit& edit) {
    CVSB_TRY(auto labels_path, mic_labels_path());
    auto selection_path = device_selection_path();
    if (!selection_path.ok()) {
        // The saved arrays cannot be read: edit without pruning.
        if (k >= uids.size()) return Error("no channel " + std::to_string(k) + " to label");
        LabelFile labels = load_label_file(labels_path);
        edit_labels(labels, uids, k, array, edit, std::nullopt);
        CVSB_TRY_VOID(write_label_file(labels_path, labels));
        return labels;
    }
    return edit_channel_label_at(labels_path, *selection_path, uids, k, array, edit);
}

}  // namespace cvsb::registry
