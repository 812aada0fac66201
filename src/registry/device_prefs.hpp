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

#include "registry/store_file.hpp"
#include "util/error.hpp"

namespace cvsb::registry {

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

// Never fails: missing = empty silently; unreadable or unparsable = empty after
// a WARN naming the file. The result is normalised.
DeviceSelectionFile load_device_selection(const std::filesystem::path& path);
// Converts the older form, merges case variants of array names, resolves `active`.
DeviceSelectionFile normalize_device_selection(DeviceSelectionFile file);
// The copy kept of a file that did not parse before a write replaced it, if any.
using KeptCopy = std::optional<std::filesystem::path>;
// Writes the file as given, whole and atomically; a file that exists but cannot
// be read is left as it is ("cannot read <path> (<error>); it was left as it is").
Result<KeptCopy> persist_device_selection(const std::filesystem::path& path, const DeviceSelectionFile& file);

// The members of the file's active array; none when no array is active or it is empty.
std::optional<std::vector<ArrayMember>> active_array_members(const DeviceSelectionFile& file);
// The saved arrays at device_selection_path(); empty when the path cannot be made.
DeviceSelectionFile load_saved_selection();
// Every array name and the active one; empty when the path cannot be made.
SavedArrays list_saved_arrays();

// A change of the saved arrays: the array name it concerns (the key used by a
// save, the active name after a switch) and the copy kept of a file that did not
// parse. Every change refuses a file that exists but cannot be read.
struct SelectionChange {
    std::string name;
    KeptCopy kept_copy;
};
// Stores the members under the trimmed name (or an existing case variant of it)
// and makes it active.
Result<SelectionChange> save_named_array_at(const std::filesystem::path& path, std::string_view name,
                                            const std::vector<ArrayMember>& members);
Result<SelectionChange> save_named_array(std::string_view name, const std::vector<ArrayMember>& members);
// Makes the named array (matched ignoring ASCII case) active, or none for auto mode.
Result<SelectionChange> set_active_array_at(const std::filesystem::path& path, const std::optional<std::string>& name);
Result<SelectionChange> set_active_array(const std::optional<std::string>& name);
// Removes every array named `name` ignoring ASCII case; auto mode when it was active.
Result<SelectionChange> delete_saved_array_at(const std::filesystem::path& path, std::string_view name);
Result<SelectionChange> delete_saved_array(std::string_view name);

// The file's exact text, and its strict parse (before normalisation).
std::string serialize_device_selection(const DeviceSelectionFile& file);
Result<DeviceSelectionFile> parse_device_selection(std::string_view text);

// Like load_device_selection, and tells why a file that exists was not used.
StoreLoad<DeviceSelectionFile> read_device_selection(const std::filesystem::path& path);

}  // namespace cvsb::registry
