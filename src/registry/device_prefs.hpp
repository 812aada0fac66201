// Saved mic arrays: "device_selection.json" in the per-user folder holds named,
// ordered lists of microphones (slots) and which of them is active (none = auto
// mode). Every operation reads the file afresh; every change rewrites it whole.
// Loading never fails: a missing or damaged file reads as empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace cvsb {

// One slot of a saved array.
struct ArrayMember {
    std::string name;                      // the device's OS name when saved
    std::optional<std::string> mic_id;     // stable mic id, when known
    std::optional<std::uint16_t> channel;  // input index when the slot takes one input

    bool operator==(const ArrayMember&) const = default;
};

struct DeviceSelectionFile {
    std::uint32_t version = 0;
    std::vector<std::string> device_names;  // the older single-list form; empty after a load
    std::optional<std::string> active;      // absent = auto mode
    std::map<std::string, std::vector<ArrayMember>> arrays;  // by name, byte order

    bool operator==(const DeviceSelectionFile&) const = default;
};

struct SavedArrays {
    std::vector<std::string> names;  // in map order
    std::optional<std::string> active;
};

// config_dir()/"device_selection.json"; creates the per-user folder.
Result<std::filesystem::path> device_selection_path();

// Never fails: unreadable = empty silently, unparsable = empty after a WARN.
// The result is normalised.
DeviceSelectionFile load_device_selection(const std::filesystem::path& path);
// Converts the older form, merges case variants of array names, resolves `active`.
DeviceSelectionFile normalize_device_selection(DeviceSelectionFile file);
// Writes the file as given, whole and atomically.
Status persist_device_selection(const std::filesystem::path& path, const DeviceSelectionFile& file);

// The members of the file's active array; none when no array is active or it is empty.
std::optional<std::vector<ArrayMember>> active_array_members(const DeviceSelectionFile& file);
// The saved arrays at device_selection_path(); empty when the path cannot be made.
DeviceSelectionFile load_saved_selection();
// The members of the active array; none when no array is active or it is empty.
std::optional<std::vector<ArrayMember>> load_active_members_at(const std::filesystem::path& path);
std::optional<std::vector<ArrayMember>> load_active_members();
// Every array name and the active one; empty when the path cannot be made.
SavedArrays list_saved_arrays();

// Stores the members under the trimmed name (or an existing case variant of it),
// makes it active and returns the name used.
Result<std::string> save_named_array_at(const std::filesystem::path& path, std::string_view name,
                                        const std::vector<ArrayMember>& members);
Result<std::string> save_named_array(std::string_view name, const std::vector<ArrayMember>& members);
// Makes the named array (matched ignoring ASCII case) active, or none for auto mode.
Status set_active_array_at(const std::filesystem::path& path, const std::optional<std::string>& name);
Status set_active_array(const std::optional<std::string>& name);

// The file's exact text, and its strict parse (before normalisation).
std::string serialize_device_selection(const DeviceSelectionFile& file);
Result<DeviceSelectionFile> parse_device_selection(std::string_view text);

// Like load_device_selection, and tells whether an existing file failed to parse.
struct DeviceSelectionRead {
    DeviceSelectionFile file;
    bool unparsable = false;
};
DeviceSelectionRead read_device_selection(const std::filesystem::path& path);

}  // namespace cvsb
