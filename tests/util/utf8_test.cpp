#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace cvsb::util::utf8 {
namespace {

TEST(Utf8, ValidityFollowsTheStrictForm) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
        {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
        {"\xC0\xAF", false},                              // overlong "/"
        {"\xE0\x80\xAF", false},                          // overlong, three bytes
        {"\xED\xA0\x80", false},                          // a surrogate
        {"\xF4\x90\x80\x80", false},                      // beyond U+10FFFF
        {"\xC3", false},                                  // cut short
        {"a\x80", false},                                 // stray continuation
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, CutNeverSplitsACharacter) {
    const std::string s = "ab\xE2\x82\xAC" "c";  // a b € c
    EXPECT_EQ(cut(s, 10), s);
    EXPECT_EQ(cut(s, 5), "ab\xE2\x82\xAC");
    EXPECT_EQ(cut(s, 4), "ab");
    EXPECT_EQ(cut(s, 3), "ab");
    EXPECT_EQ(cut(s, 0), "");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space("\t\xC2\xA0 a b\xE2\x80\x83\r"), "a b");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not White_Space
    EXPECT_EQ(trim_white_space("\xE3\x80\x80"), "");
}

}  // namespace
}  // namespace cvsb::util::utf8
