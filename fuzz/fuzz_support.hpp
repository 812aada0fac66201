// Small helpers shared by the fuzz targets: the input as text, splitting it into
// parts, and a check that stops the run with a message (libFuzzer keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "log/logging.hpp"

namespace cvsb::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The parts of `text` between NUL bytes; at most `max` parts (the last keeps the rest).
inline std::vector<std::string_view> split_nul(std::string_view text, std::size_t max) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < max) {
        auto at = text.find('\0');
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    parts.push_back(text);
    return parts;
}

// A property every input must keep; a broken one is a finding.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}
#define CVSB_FUZZ_CHECK(cond, detail)                                \
    do {                                                             \
        if (!(cond)) ::cvsb::fuzz::fail(#cond, (detail));            \
    } while (0)

// A private folder for targets that read real files, under $TMPDIR (scripts/fuzz
// gives each run its own and removes it: libFuzzer ends without exit handlers).
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "cvsb-fuzz.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fail("cannot make a scratch folder");
        return std::filesystem::path(pattern);
    }();
    return dir;
}

// For targets that run code which logs: records pass no filter (no output), and the
// rolling log file lives in the scratch folder.
inline void quiet_logging() {
    ::setenv("CVSB_LOG", "", 1);
    (void)logging::init_logging(Result<std::filesystem::path>(scratch_dir()));
}

}  // namespace cvsb::fuzz
