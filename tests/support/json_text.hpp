// Comparing JSON files in tests by what they hold, not by their layout: the
// layout of each store is its own unit's test.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cvsb::testing {

// Passes when both texts parse and hold the same values (object members in
// any order); else shows both.
inline ::testing::AssertionResult same_json(std::string_view actual, std::string_view expected) {
    const auto a = nlohmann::json::parse(actual, nullptr, false);
    const auto e = nlohmann::json::parse(expected, nullptr, false);
    if (e.is_discarded()) return ::testing::AssertionFailure() << "the expected text is no JSON: " << expected;
    if (!a.is_discarded() && a == e) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "holds:\n" << actual << "\nexpected:\n" << e.dump(2);
}

}  // namespace cvsb::testing
