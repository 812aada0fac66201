#include "util/ascii.hpp"

#include <gtest/gtest.h>

namespace cvsb::util {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("MiC-1 ÄÖ @[`{"), "mic-1 ÄÖ @[`{");
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"Studio", "sTUDIO", true}, {"", "", true}, {"a", "ab", false}, {"Ä", "ä", false}, {"@", "`", false},
    };
    for (const auto& c : cases) EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace cvsb::util
