#include "registry/device_prefs.hpp"

#include <nlohmann/json.hpp>

#include "registry/config_dir.hpp"
#include "log/logging.hpp"
#include "platform/fs.hpp"
#include "registry/store_file.hpp"
#include "util/ascii.hpp"
#include "util/json_reader.hpp"
#include "util/text_escape.hpp"
#include "util/utf8.hpp"

namespace cvsb {
namespace {

constexpr std::string_view kDevicePrefsTarget = "corvella_sonobridge::device_prefs";

using ojson = nlohmann::ordered_json;

// First array name (byte order) equal to `name` ignoring ASCII case.
const std::string* find_case_variant(const DeviceSelectionFile& file, std::string_view name) {
    for (const auto& [key, members] : file.arrays) {
        if (equal_ignoring_ascii_case(key, name)) return &key;
    }
    return nullptr;
}

// The name between double quotes, with escapes for backslashes, quotes and
// characters that cannot be shown.
std::string quote_name(std::string_view s) { return "\"" + util::escaped(s, {.quotes = true}) + "\""; }

}  // namespace

const StoreDescriptor<DeviceSelectionFile> kSelectionStore{
    "device_selection.json",  kDevicePrefsTarget, "device selection file unreadable — using auto mode",
    "persist device selection to ", serialize_device_selection, parse_device_selection,
};

// The file, for a change: one that exists but cannot be read is refused, as no
// copy of it could be kept before it is replaced.
Result<DeviceSelectionFile> load_for_change(const std::filesystem::path& path) {
    auto read = read_device_selection(path);
    if (read.unreadable) return left_as_it_is(path, *read.why);
    return std::move(read.file);
}

Result<std::filesystem::path> device_selection_path() { return store_path(kSelectionStore); }

std::string serialize_device_selection(const DeviceSelectionFile& file) {
    ojson root = ojson::object();
    root["version"] = file.version;
    if (!file.device_names.empty()) root["device_names"] = file.device_names;
    root["active"] = file.active ? ojson(*file.active) : ojson(nullptr);
    ojson arrays = ojson::object();
    for (const auto& [name, members] : file.arrays) {
        ojson list = ojson::array();
        for (const auto& m : members) {
            ojson obj = ojson::object();
            obj["name"] = m.name;
            if (m.mic_id) obj["mic_id"] = *m.mic_id;
            if (m.channel) obj["channel"] = *m.channel;
            list.push_back(std::move(obj));
        }
        arrays[name] = std::move(list);
    }
    root["arrays"] = std::move(arrays);
    return root.dump(2, ' ', false, ojson::error_handler_t::replace);
}

StoreLoad<DeviceSelectionFile> read_device_selection(const std::filesystem::path& path) {
    auto read = load_store(kSelectionStore, path);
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
            if (equal_ignoring_ascii_case(key, name)) {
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

std::optional<std::vector<ArrayMember>> load_active_members_at(const std::filesystem::path& path) {
    return active_array_members(load_device_selection(path));
}

std::optional<std::vector<ArrayMember>> load_active_members() {
    auto path = device_selection_path();
    if (!path.ok()) return std::nullopt;
    return load_active_members_at(*path);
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
    std::string_view trimmed = utf8::trim_white_space(name);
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
    std::erase_if(file.arrays, [&](const auto& entry) { return equal_ignoring_ascii_case(entry.first, name); });
    if (file.active && equal_ignoring_ascii_case(*file.active, name)) file.active.reset();
    CVSB_TRY(auto kept, persist_device_selection(path, file));
    return SelectionChange{std::string(name), std::move(kept)};
}

Result<SelectionChange> delete_saved_array(std::string_view name) {
    CVSB_TRY(auto path, device_selection_path());
    return delete_saved_array_at(path, name);
}

}  // namespace cvsb

namespace cvsb {
namespace {

namespace sj = strict_json;

constexpr std::string_view kNoMemberForm = "data did not match any variant of untagged enum RawMember";

// A member is a bare name or an object with `name`, `mic_id` and `channel`.
Status read_member(const sj::Value& v, ArrayMember& out) {
    if (v.kind == sj::Kind::String) {
        out = ArrayMember{v.text, std::nullopt, std::nullopt};
        return {};
    }
    if (v.kind != sj::Kind::Object) return sj::error_at(kNoMemberForm, v.end);
    ArrayMember m;
    Status st = refuse_repeated_keys(v);
    if (st.ok()) {
        st = sj::read_object(v, "struct RawMemberFull",
                             {sj::field("name", m.name), sj::field("mic_id", m.mic_id), sj::field("channel", m.channel)});
    }
    if (!st.ok()) return sj::error_at(kNoMemberForm, v.end);
    out = std::move(m);
    return {};
}

Status read_arrays(const sj::Value& v, std::map<std::string, std::vector<ArrayMember>>& out) {
    if (v.kind != sj::Kind::Object) return sj::invalid_type(v, "a map");
    for (const auto& entry : v.members) {
        if (entry.value.kind != sj::Kind::Array) return sj::invalid_type(entry.value, "a sequence");
        std::vector<ArrayMember> members;
        for (const auto& item : entry.value.items) {
            ArrayMember m;
            CVSB_TRY_VOID(read_member(item, m));
            members.push_back(std::move(m));
        }
        out[entry.key] = std::move(members);  // a repeated name: the later one wins
    }
    return {};
}

}  // namespace

Result<DeviceSelectionFile> parse_device_selection(std::string_view text) {
    CVSB_TRY(auto root, parse_store_text(text));
    DeviceSelectionFile file;
    CVSB_TRY_VOID(refuse_repeated_keys(root));
    CVSB_TRY_VOID(sj::read_object(root, "struct DeviceSelectionFile",
                                  {sj::field("version", file.version),
                                   sj::defaulted_field("device_names", file.device_names),
                                   sj::field("active", file.active),
                                   sj::custom_field("arrays", sj::Presence::Defaulted,
                                                    [&](const sj::Value& v) { return read_arrays(v, file.arrays); })}));
    return file;
}

}  // namespace cvsb
