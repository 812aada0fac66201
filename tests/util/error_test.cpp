#include "util/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace cvsb {
namespace {

TEST(Error, ReportListsCausesLikeTheEntryPointPrintsThem) {
    struct Case {
        std::vector<std::string> chain;  // root first, as contexts are added
        std::string expected;
    };
    const Case cases[] = {
        {{"root"}, "root"},
        {{"root", "outer"}, "outer\n\nCaused by:\n    root"},
        {{"root", "middle", "outer"}, "outer\n\nCaused by:\n    0: middle\n    1: root"},
    };
    for (const auto& c : cases) {
        Error e(c.chain[0]);
        for (size_t i = 1; i < c.chain.size(); ++i) e.context(c.chain[i]);
        EXPECT_EQ(e.report(), c.expected) << c.chain.back();
        EXPECT_EQ(e.message(), c.chain.back());
    }
}

// A JSON fault's position is a field of the error: shown after the root cause
// wherever the chain is printed, and movable by a reader that places faults
// at the end of an enclosing record.
TEST(Error, JsonPositionFollowsTheRootCause) {
    Error e("missing field `x`");
    e.set_json_position({2, 7});
    EXPECT_EQ(e.message(), "missing field `x` at line 2 column 7");
    EXPECT_EQ(e.cause(), "missing field `x`");
    e.set_json_position({1, 40});
    e.context("failed to parse cal file /c.json");
    EXPECT_EQ(e.message(), "failed to parse cal file /c.json");
    EXPECT_EQ(e.chain_text(), "failed to parse cal file /c.json: missing field `x` at line 1 column 40");
    EXPECT_EQ(e.report(), "failed to parse cal file /c.json\n\nCaused by:\n    missing field `x` at line 1 column 40");
    EXPECT_EQ(e.chain().back(), "missing field `x` at line 1 column 40");
    EXPECT_EQ(e.cause(), "missing field `x`");
}

TEST(Error, ResultContextWrapsOnlyErrors) {
    Result<int> good = 5;
    Result<int> wrapped = std::move(good).context("never shown");
    ASSERT_TRUE(wrapped.ok());
    EXPECT_EQ(*wrapped, 5);

    Result<int> bad = Error("disk full");
    Result<int> ctx = std::move(bad).context("persist install token to /x");
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().chain_text(), "persist install token to /x: disk full");
}

}  // namespace
}  // namespace cvsb

namespace {
cvsb::Result<int> parse_positive(int v) {
    if (v <= 0) return cvsb::Error("not positive");
    return v;
}
cvsb::Result<int> doubled(int v) {
    CVSB_TRY(int x, parse_positive(v));
    CVSB_TRY(const int y, parse_positive(x));
    return x + y;
}
}  // namespace

TEST(Error, TryDeclaresTheValueOrReturnsTheError) {
    EXPECT_EQ(doubled(4).value(), 8);
    auto r = doubled(-1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "not positive");
}

TEST(Error, OsErrorsKeepTheirKindUnderContext) {
    EXPECT_TRUE(cvsb::os_error("open /x", ENOENT).is(cvsb::ErrorCode::not_found));
    EXPECT_TRUE(cvsb::os_error("link /x", EEXIST).is(cvsb::ErrorCode::already_exists));
    EXPECT_TRUE(cvsb::os_error(EACCES).is(cvsb::ErrorCode::other));
    auto e = cvsb::os_error(ENOENT);
    e.context("outer");
    EXPECT_TRUE(e.is(cvsb::ErrorCode::not_found));
    EXPECT_EQ(e.message(), "outer");
}
