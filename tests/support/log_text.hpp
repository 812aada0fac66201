// Reading a captured log in tests: how often a text stands in it, whether
// texts stand in it in order, and waiting until the records a test expects
// have been written (never a fixed sleep).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log/logging.hpp"

namespace cvsb::testing {

// How many times `what` stands in `text` (overlapping places count).
inline std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Where each of `texts` stands in `log`, each after the end of the one before;
// npos from the first that does not.
inline std::vector<std::size_t> places_in_order(std::string_view log, const std::vector<std::string>& texts) {
    std::vector<std::size_t> places;
    std::size_t from = 0;
    for (const auto& text : texts) {
        const auto at = from == std::string_view::npos ? std::string_view::npos : log.find(text, from);
        places.push_back(at);
        from = at == std::string_view::npos ? at : at + text.size();
    }
    return places;
}

// Passes when `texts` stand in `log` in this order; else names the first that
// is missing after its predecessor.
inline ::testing::AssertionResult appear_in_order(std::string_view log, const std::vector<std::string>& texts) {
    const auto places = places_in_order(log, texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (places[i] == std::string_view::npos)
            return ::testing::AssertionFailure() << '"' << texts[i] << "\" missing" << (i ? " after \"" + texts[i - 1] + '"' : "")
                                                 << " in:\n"
                                                 << log;
    }
    return ::testing::AssertionSuccess();
}

// Waits until the log captured so far holds `what` at least `n` times.
inline bool wait_for_logged(std::string_view what, std::size_t n = 1,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return logging::wait_for_capture([&](const std::string& lines) { return count_of(lines, what) >= n; }, timeout);
}

}  // namespace cvsb::testing
