/*
 * Normalizes an OS audio device name in two passes. First, strip_prefixes removes a digits-then-"-
 * " prefix at the start and right after each '('. Then normalize_device_name walks the result as
 * UTF-8: it drops leading and trailing white space, collapses each inner run into one space and
 * drops a space before ')'. For example, "12- Mic (3- USB)  " becomes "Mic (USB)". Malformed bytes
 * are passed through one at a time.
 */
#include "audio/device_names.hpp"

#include <cstdint>
#include <vector>

namespace cvsb::audio {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length in bytes of the UTF-8 sequence starting at s[i] (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
    auto b = static_cast<std::uint8_t>(s[i]);
    // The lead byte picks the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4;
    // continuation or invalid lead bytes count as 1.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end, or one with a non-continuation byte, falls back to one byte,
    // so decode never reads past the string.
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<std::uint8_t>(s[i + k]) & 0xC0) != 0x80) return 1;
    }
    return n;
}

std::uint32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    auto b = static_cast<std::uint8_t>(s[i]);
    if (n == 1) return b;
    // The mask keeps only the lead byte's payload bits: for n=2, 0xFF>>3 is 0x1F, keeping five
    // bits.
    std::uint32_t cp = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    return cp;
}

// The Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string strip_prefixes(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool at_prefix_position = true;
    std::size_t i = 0;
    while (i < name.size()) {
        if (at_prefix_position) {
            std::size_t j = i;
            while (j < name.size() && is_digit(name[j])) ++j;
            // A prefix needs at least one digit, then '-', then a following space; e.g. "12-Mic"
            // has no space and is kept whole.
            if (j > i && j + 1 < name.size() && name[j] == '-' && name[j + 1] == ' ') {
                i = j + 2;  // the character after the prefix is not examined again
                if (i >= name.size()) break;
            }
        }
        char c = name[i++];
        out += c;
        // Only position 0 and the character right after '(' can start a prefix.
        at_prefix_position = c == '(';
    }
    return out;
}

}  // namespace

std::string normalize_device_name(std::string_view name) {
    const std::string stripped = strip_prefixes(name);
    std::string_view s = stripped;

    std::string out;
    out.reserve(s.size());
    bool pending_space = false;  // a white-space run seen after some kept character
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = char_len(s, i);
        std::uint32_t cp = decode(s, i, n);
        if (is_white_space(cp)) {
            // White space before the first kept character is dropped outright.
            if (!out.empty()) pending_space = true;
        } else {
            // A pending run becomes one space only when a kept character other than ')' follows,
            // so trailing runs and a space before ')' vanish.
            if (pending_space && cp != ')') out += ' ';
            pending_space = false;
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

}  // namespace cvsb::audio
