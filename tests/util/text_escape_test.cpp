#include "util/text_escape.hpp"

#include <string>

#include <gtest/gtest.h>

namespace cvsb::util {
namespace {

// One table for the three settings in use: log values (none), quoted log text
// and names (quotes), peer text in diagnostic forms (quotes and marks).
TEST(TextEscape, EachCharacterClassUnderEachSetting) {
    struct Case {
        const char* name;
        std::string in;
        std::string plain;   // {}
        std::string quoted;  // {.quotes = true}
        std::string peer;    // {.quotes = true, .combining_marks = true}
    };
    const Case cases[] = {
        {"ordinary text and non-ASCII stay", "Mic é 日本 🎤", "Mic é 日本 🎤", "Mic é 日本 🎤", "Mic é 日本 🎤"},
        {"quotes and backslashes only between quotes", "a\"b\\c", "a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
        {"line breaks, tab and NUL in short form", std::string("a\nb\rc\td\0e", 9), "a\\nb\\rc\\td\\0e",
         "a\\nb\\rc\\td\\0e", "a\\nb\\rc\\td\\0e"},
        {"C0, DEL and C1 controls", "\x1b[31m\x7f\xc2\x9b", "\\u{1b}[31m\\u{7f}\\u{9b}", "\\u{1b}[31m\\u{7f}\\u{9b}",
         "\\u{1b}[31m\\u{7f}\\u{9b}"},
        {"direction overrides, isolates and marks", "a\u202Eb\u2066c\u200Fd\u061Ce", "a\\u{202e}b\\u{2066}c\\u{200f}d\\u{61c}e",
         "a\\u{202e}b\\u{2066}c\\u{200f}d\\u{61c}e", "a\\u{202e}b\\u{2066}c\\u{200f}d\\u{61c}e"},
        {"zero-width, soft hyphen, joiners, BOM, tags", "a\u200Bb\u00ADc\u2060d\uFEFFe\U000E0041",
         "a\\u{200b}b\\u{ad}c\\u{2060}d\\u{feff}e\\u{e0041}", "a\\u{200b}b\\u{ad}c\\u{2060}d\\u{feff}e\\u{e0041}",
         "a\\u{200b}b\\u{ad}c\\u{2060}d\\u{feff}e\\u{e0041}"},
        {"line and paragraph separators", "a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c", "a\\u{2028}b\\u{2029}c",
         "a\\u{2028}b\\u{2029}c"},
        {"combining marks only for peer text", "e\xcc\x81\xe2\x83\x9d", "e\xcc\x81\xe2\x83\x9d", "e\xcc\x81\xe2\x83\x9d",
         "e\\u{301}\\u{20dd}"},
        {"a malformed byte never passes raw; a real U+FFFD does", "\xff \xc3 \xef\xbf\xbd", "\\u{fffd} \\u{fffd} \xef\xbf\xbd",
         "\\u{fffd} \\u{fffd} \xef\xbf\xbd", "\\u{fffd} \\u{fffd} \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escaped(c.in), c.plain) << c.name;
        EXPECT_EQ(escaped(c.in, {.quotes = true}), c.quoted) << c.name;
        EXPECT_EQ(escaped(c.in, {.quotes = true, .combining_marks = true}), c.peer) << c.name;
    }
    std::string out = "x=";
    append_escaped(out, "\n");
    EXPECT_EQ(out, "x=\\n");
}

}  // namespace
}  // namespace cvsb::util
