#include "registry/device_prefs.hpp"

#include "registry/store_file.hpp"
#include "util/ascii.hpp"
#include "util/text_escape.hpp"
#include "util/utf8.hpp"

// The file's records. A member of an array is written as its record; read, it
// may also be a bare name (RawMember).
namespace cvsb::util::fields {

template <>
struct Shape<registry::ArrayMember> {
    using M = registry::ArrayMember;
    static constexpr std::string_view name = "ArrayMember";
    static constexpr auto members = std::tuple{
        member("name", &M::name, Required),
        member("mic_id", &M::mic_id, Optional, WhenSet),
        member("channel", &M::channel, Optional, WhenSet),
    };
};

namespace {

// A row's form: an array member as a bare name or as its record; anything else,
// a fault inside the record too, is refused as matching neither.
struct RawMember {
    static Status read(const strict_json::Value& v, registry::ArrayMember& out) {
        if (v.kind == strict_json::Kind::String) {
            out = registry::ArrayMember{v.text, std::nullopt, std::nullopt};
            return {};
        }
        if (v.kind == strict_json::Kind::Object && fields::read(v, out, Forms::ObjectEachKeyOnce).ok()) return {};
        return strict_json::error_at("data did not match any variant of untagged enum RawMember", v.end);
    }
};

}  // namespace

template <>
struct Shape<registry::DeviceSelectionFile> {
    using F = registry::DeviceSelectionFile;
    static constexpr std::string_view name = "DeviceSelectionFile";
    static constexpr auto members = std::tuple{
        member("version", &F::version, Required),
        member("device_names", &F::device_names, Defaulted, WhenSet),
        member("active", &F::active, Optional),
        member<RawMember>("arrays", &F::arrays, Defaulted),
    };
};

}  // namespace cvsb::util::fields

namespace cvsb::registry {
namespace {

const StoreDescriptor kSelectionStore{
    "device_selection.json",
    "corvella_sonobridge::device_prefs",
    "device selection file unreadable — using auto mode",
    "persist device selection to ",
};

// First array name (byte order) equal to `name` ignoring ASCII case.
const std::string* find_case_variant(const DeviceSelectionFile& file, std::string_view name) {
    for (const auto& [key, members] : file.arrays) {
        if (util::equal_ignoring_ascii_case(key, name)) return &key;
    }
    return nullptr;
}

// The name between double quotes, with escapes for backslashes, quotes and
// characters that cannot be shown.
std::string quote_name(std::string_view s) { return "\"" + util::escaped(s, {.quotes = true}) + "\""; }

// The file, for a change: one that exists but cannot be read is refused, as no
// copy of it could be kept before it is replaced.
Result<DeviceSelectionFile> load_for_change(const std::filesystem::path& path) {
    auto read = read_device_selection(path);
    if (read.unreadable) return left_as_it_is(path, *read.why);
    return std::move(read.file);
}

}  // namespace

Result<std::filesystem::path> device_selection_path() { return store_path(kSelectionStore); }

std::string serialize_device_selection(const DeviceSelectionFile& file) { return store_text(file); }

Result<DeviceSelectionFile> parse_device_selection(std::string_view text) {
    return parse_store<DeviceSelectionFile>(text);
}

StoreLoad<DeviceSelectionFile> read_device_selection(const std::filesystem::path& path) {
    auto read = load_store<DeviceSelectionFile>(kSelectionStore, path);
    read.file = normalize_device_selection(std::move(read.file));
    return read;
}

DeviceSelectionFile load_device_selection(const std::filesystem::path& path) {
    return read_device_selection(path).file;
}

DeviceSelectionFile normalize_device_selection(DeviceSelectionFile file) {
    if (file.arrays.empty() && !file.device_names.empty()) {
        std::vector<ArrayMember> members;
        for (auto& name : file.device_names) members.push_back(ArrayMember{std::move(name), {}, {}});
        file.arrays.emplace("Default", std::move(members));
        file.active = "Default";
    }
    file.device_names.clear();

    std::map<std::string, std::vector<ArrayMember>> merged;
    for (auto& [name, members] : file.arrays) {
        const std::string* kept = nullptr;
        for (const auto& [key, _] : merged) {
            if (util::equal_ignoring_ascii_case(key, name)) {
                kept = &key;
                break;
            }
        }
        if (!kept) {
            merged.emplace(name, std::move(members));
        } else if (file.active && *file.active == name) {
            merged[*kept] = std::move(members);
        }
    }
    file.arrays = std::move(merged);

    if (file.active) {
        const std::string* spelling = find_case_variant(file, *file.active);
        file.active = spelling ? std::optional<std::string>(*spelling) : std::nullopt;
    }
    file.version = 4;
    return file;
}

Result<KeptCopy> persist_device_selection(const std::filesystem::path& path, const DeviceSelectionFile& file) {
    return save_store(kSelectionStore, path, file);
}

std::optional<std::vector<ArrayMember>> active_array_members(const DeviceSelectionFile& file) {
    if (!file.active) return std::nullopt;
    auto it = file.arrays.find(*file.active);
    if (it == file.arrays.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

DeviceSelectionFile load_saved_selection() {
    auto path = device_selection_path();
    if (!path.ok()) return normalize_device_selection({});
    return load_device_selection(*path);
}

SavedArrays list_saved_arrays() {
    SavedArrays out;
    auto path = device_selection_path();
    if (!path.ok()) return out;
    auto file = load_device_selection(*path);
    for (const auto& [name, _] : file.arrays) out.names.push_back(name);
    out.active = file.active;
    return out;
}

Result<SelectionChange> save_named_array_at(const std::filesystem::path& path, std::string_view name,
                                            const std::vector<ArrayMember>& members) {
    std::string_view trimmed = util::utf8::trim_white_space(name);
    if (trimmed.empty()) return Error("array name must not be empty");
    CVSB_TRY(auto file, load_for_change(path));
    const std::string* existing = find_case_variant(file, trimmed);
    std::string key = existing ? *existing : std::string(trimmed);
    file.arrays[key] = members;
    file.active = key;
    CVSB_TRY(auto kept, persist_device_selection(path, file));
    return SelectionChange{std::move(key), std::move(kept)};
}

Result<SelectionChange> save_named_array(std::string_view name, const std::vector<ArrayMember>& members) {
    CVSB_TRY(auto path, device_selection_path());
    return save_named_array_at(path, name, members);
}

Result<SelectionChange> set_active_array_at(const std::filesystem::path& path, const std::optional<std::string>& name) {
    CVSB_TRY(auto file, load_for_change(path));
    if (!name) {
        file.active.reset();
    } else {
        const std::string* spelling = find_case_variant(file, *name);
        if (!spelling) return Error("no saved array named " + quote_name(*name));
        file.active = *spelling;
    }
    CVSB_TRY(auto kept, persist_device_selection(path, file));
    return SelectionChange{file.active.value_or(""), std::move(kept)};
}

Result<SelectionChange> set_active_array(const std::optional<std::string>& name) {
    CVSB_TRY(auto path, device_selection_path());
    return set_active_array_at(path, name);
}

Result<SelectionChange> delete_saved_array_at(const std::filesystem::path& path, std::string_view name) {
    CVSB_TRY(auto file, load_for_change(path));
    std::erase_if(file.arrays, [&](const auto& entry) { return util::equal_ignoring_ascii_case(entry.first, name); });
    if (file.active && util::equal_ignoring_ascii_case(*file.active, name)) file.active.reset();
    CVSB_TRY(auto kept, persist_device_selection(path, file));
    return SelectionChange{std::string(name), std::move(kept)};
}

Result<SelectionChange> delete_saved_array(std::string_view name) {
    CVSB_TRY(auto path, device_selection_path());
    return delete_saved_array_at(path, name);
}

}  // namespace cvsb::registry
