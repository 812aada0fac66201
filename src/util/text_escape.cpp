#include "util/text_escape.hpp"

#include <cstdint>
#include <cstdio>

#include "util/utf8.hpp"

namespace cvsb::util {
namespace {

bool in(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// Controls, separators and the format characters that show nothing or turn
// the text around them.
bool is_hidden(char32_t c) {
    return c < 0x20 || in(c, 0x7F, 0x9F) || c == 0xAD || c == 0x061C || in(c, 0x200B, 0x200F) ||
           in(c, 0x2028, 0x202E) || in(c, 0x2060, 0x2064) || in(c, 0x2066, 0x206F) || c == 0xFEFF ||
           in(c, 0xE0000, 0xE007F);
}

bool is_combining_mark(char32_t c) {
    return in(c, 0x0300, 0x036F) || in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) || in(c, 0x20D0, 0x20FF) ||
           in(c, 0xFE20, 0xFE2F);
}

void append_code_point(std::string& out, char32_t c) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<std::uint32_t>(c));
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, EscapeRules rules) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = utf8::next(text, i);
        switch (c) {
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case 0: out += "\\0"; continue;
            case '"':
            case '\\':
                if (rules.quotes) out += '\\';
                out += static_cast<char>(c);
                continue;
            default: break;
        }
        const bool malformed = c == 0xFFFD && i - start == 1;
        if (malformed || is_hidden(c) || (rules.combining_marks && is_combining_mark(c)))
            append_code_point(out, c);
        else
            out.append(text, start, i - start);
    }
}

std::string escaped(std::string_view text, EscapeRules rules) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, rules);
    return out;
}

}  // namespace cvsb::util
