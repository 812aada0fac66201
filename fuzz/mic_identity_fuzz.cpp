// "mic_identity.json": the strict parse; what parses writes and reads back
// unchanged (version aside, always 1), and the read-only matching of channel
// names against it answers one id or none per name.
#include <cstdint>
#include <set>

#include "fuzz_support.hpp"
#include "registry/mic_identity.hpp"
#include "util/utf8.hpp"

using namespace cvsb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::as_text(data, size);
    if (!util::utf8::is_valid(text)) return 0;  // read as empty before parsing
    auto parsed = registry::parse_identity_file(text);
    if (!parsed.ok()) {
        CVSB_FUZZ_CHECK(parsed.error().message().find(" at line ") != std::string::npos, parsed.error().message());
        return 0;
    }
    registry::IdentityFile file = std::move(*parsed);
    file.version = 1;
    const std::string written = serialize_identity_file(file);
    auto back = registry::parse_identity_file(written);
    CVSB_FUZZ_CHECK(back.ok(), written + "\n" + (back.ok() ? "" : back.error().message()));
    back->version = 1;
    CVSB_FUZZ_CHECK(*back == file, written);

    // The names the store knows, plus one it does not.
    std::set<std::string> known;
    for (const auto& [id, rec] : file.mics)
        for (const auto& name : rec.os_name_history) known.insert(name);
    std::vector<std::string> names(known.begin(), known.end());
    names.push_back("Unknown Mic");
    if (!names.empty()) names.push_back(names.front());  // a name given twice
    auto ids = resolve_mic_ids_readonly(file, names);
    CVSB_FUZZ_CHECK(ids.size() == names.size(), written);
    // Every id given is the id of a record (which may be stored under another key).
    std::set<std::string> record_ids;
    for (const auto& [key, rec] : file.mics) record_ids.insert(rec.mic_id);
    for (const auto& id : ids)
        if (id) CVSB_FUZZ_CHECK(record_ids.count(*id) == 1, *id);
    for (const auto& name : names) {
        auto match = find_unique_identity(file, name, {}, names);
        if (match.kind == registry::IdentityMatch::Kind::Record) CVSB_FUZZ_CHECK(match.record != nullptr, name);
    }
    return 0;
}
