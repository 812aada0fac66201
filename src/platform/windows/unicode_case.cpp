#include "platform/unicode_case.hpp"

#include <windows.h>

namespace cvsb::platform {

char32_t unicode_lower(char32_t c) {
    if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 32 : c;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
    wchar_t in[2];
    int n = 1;
    if (c < 0x10000) {
        in[0] = static_cast<wchar_t>(c);
    } else {
        const char32_t v = c - 0x10000;
        in[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
        in[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
        n = 2;
    }
    wchar_t out[4] = {};
    // The invariant locale's simple mapping, one character to one.
    const int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
    if (m == 1 && n == 1) return out[0];
    if (m == 2 && n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF)
        return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
    return c;
}

}  // namespace cvsb::platform
