// "mic_labels.json": the strict parse; what parses writes and reads back
// unchanged (version aside, always 1); resolving labels for the uids and slots it
// names and pruning its slot entries stay within the file's contents; and an edit
// from the status window on such a file gives the channel what was asked (a name,
// a zone, or the listening position, then held by exactly one entry). The last
// byte of the input picks the edit and the channel.
#include <cstdint>
#include <fstream>

#include "fuzz_support.hpp"
#include "registry/mic_labels.hpp"
#include "util/utf8.hpp"

using namespace cvsb;

namespace {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path labels_path() { return fuzz::scratch_dir() / "mic_labels.json"; }
std::filesystem::path selection_path() { return fuzz::scratch_dir() / "device_selection.json"; }

unsigned references(const registry::LabelFile& f) {
    unsigned n = 0;
    for (const auto& [k, e] : f.by_device_uid) n += e.reference;
    for (const auto& [k, e] : f.by_slot) n += e.reference;
    return n;
}

void check_edit(std::string_view text, const std::vector<std::string>& uids, std::uint8_t pick) {
    if (uids.empty()) return;
    const unsigned k = pick % uids.size();
    const std::optional<std::string> array = (pick & 0x80) ? std::optional<std::string>("Car") : std::nullopt;
    const int kind = (pick >> 4) % 3;
    const registry::LabelEdit edit = kind == 0   ? registry::LabelEdit::name("Fuzz Name")
                           : kind == 1 ? registry::LabelEdit::zone("Lane 9")
                                       : registry::LabelEdit::listening_position();
    write_file(labels_path(), text);
    auto st = edit_channel_label_at(labels_path(), selection_path(), uids, k, array, edit);
    CVSB_FUZZ_CHECK(st.ok(), st.ok() ? "" : st.error().message());
    auto edited = registry::load_label_file(labels_path());
    const auto got = resolve_channel_labels(edited, uids, array)[k];
    if (kind == 0) CVSB_FUZZ_CHECK(got.label == "Fuzz Name", text);
    if (kind == 1) CVSB_FUZZ_CHECK(got.zone == "Lane 9", text);
    if (kind == 2) CVSB_FUZZ_CHECK(got.reference && references(edited) == 1, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();  // an edit that prunes logs it
    write_file(selection_path(), R"({"version": 4, "active": "Car", "arrays": {"Car": ["A", "B"], "Desk": ["C"]}})");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::as_text(data, size);
    if (!util::utf8::is_valid(text)) return 0;  // read as empty before parsing
    auto parsed = registry::parse_label_file(text);
    if (!parsed.ok()) {
        CVSB_FUZZ_CHECK(parsed.error().message().find(" at line ") != std::string::npos, parsed.error().message());
        return 0;
    }
    registry::LabelFile labels = std::move(*parsed);
    labels.version = 1;
    const std::string written = serialize_label_file(labels);
    auto back = registry::parse_label_file(written);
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
            (void)registry::slots_sharing_device(uids, k);
            (void)find_slot_entry(labels, array, k);
        }
    }
    registry::LabelFile pruned = labels;
    const unsigned removed = prune_orphan_slot_labels(pruned, arrays);
    CVSB_FUZZ_CHECK(removed + pruned.by_slot.size() == labels.by_slot.size(), written);
    for (const auto& uid : uids) {
        registry::LabelFile moved = labels;
        move_device_label_to_slots(moved, uid, choices.back(), {0, 1, 2});
    }
    if (uids.size() > 6) uids.resize(6);
    check_edit(text, uids, data[size - 1]);
    return 0;
}
