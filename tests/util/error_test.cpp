#include "util/error.hpp"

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
