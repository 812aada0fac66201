// "device_selection.json": the strict parse, then the normalisation every load
// applies. A normalised file has version 4, no older list, no two array names
// equal ignoring ASCII case and an active name that names an array; it is a
// fixed point of the normalisation and writes and reads back unchanged.
#include <cstdint>

#include "fuzz_support.hpp"
#include "registry/device_prefs.hpp"
#include "util/utf8.hpp"

using namespace cvsb;

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[k]) != lower(b[k])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::as_text(data, size);
    if (!util::utf8::is_valid(text)) return 0;  // read as empty before parsing
    auto parsed = registry::parse_device_selection(text);
    if (!parsed.ok()) {
        CVSB_FUZZ_CHECK(parsed.error().message().find(" at line ") != std::string::npos, parsed.error().message());
        return 0;
    }
    const registry::DeviceSelectionFile file = normalize_device_selection(*parsed);
    CVSB_FUZZ_CHECK(file.version == 4 && file.device_names.empty(), text);
    for (auto a = file.arrays.begin(); a != file.arrays.end(); ++a)
        for (auto b = std::next(a); b != file.arrays.end(); ++b)
            CVSB_FUZZ_CHECK(!equal_ignoring_ascii_case(a->first, b->first), a->first + " / " + b->first);
    if (file.active) CVSB_FUZZ_CHECK(file.arrays.count(*file.active) == 1, *file.active);
    CVSB_FUZZ_CHECK(normalize_device_selection(file) == file, text);

    const std::string written = serialize_device_selection(file);
    auto back = registry::parse_device_selection(written);
    CVSB_FUZZ_CHECK(back.ok(), written + "\n" + (back.ok() ? "" : back.error().message()));
    CVSB_FUZZ_CHECK(normalize_device_selection(*back) == file, written);
    return 0;
}
