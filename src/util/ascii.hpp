// ASCII-only letter case: names the user types (arrays, slot keys, file
// extensions, log levels, wire tags) are compared ignoring ASCII case only.
#pragma once

#include <string>
#include <string_view>

namespace cvsb::util {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with A-Z folded onto a-z; every other byte unchanged.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

// Equal ignoring ASCII letter case only (same length, A-Z folded onto a-z).
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace cvsb::util
