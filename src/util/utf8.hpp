// UTF-8 helpers: validation, decoding one character at a time, cutting on a
// character boundary, the Unicode White_Space property, and paths from UTF-8 text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace cvsb::util::utf8 {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid(std::string_view s);

// A path from UTF-8 text. The plain std::string constructor reads the bytes in the
// C library's narrow encoding, which on Windows is not UTF-8; `path.string()` gives
// UTF-8 back on both systems.
inline std::filesystem::path to_path(std::string_view s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// Decodes the character starting at s[i] of a valid UTF-8 text and advances i
// past it. On a malformed sequence it yields U+FFFD and advances one byte.
char32_t next(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of `c`.
void append(std::string& out, char32_t c);

// The longest prefix of `s` that is at most `max_bytes` long and does not end
// inside a multi-byte character.
std::string_view cut(std::string_view s, std::size_t max_bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without White_Space characters at either end (s must be valid UTF-8).
std::string_view trim_white_space(std::string_view s);

}  // namespace cvsb::util::utf8
