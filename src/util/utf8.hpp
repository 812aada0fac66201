// UTF-8 helpers: validation, decoding one character at a time, cutting on a
// character boundary, and the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cvsb::utf8 {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid(std::string_view s);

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

}  // namespace cvsb::utf8
