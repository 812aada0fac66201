// What both systems' file primitives share: the temporary names of the atomic
// writes and the errors of the capped reads.
#include "platform/fs.hpp"

#include <fmt/format.h>

#include "platform/random.hpp"

namespace cvsb::platform {
namespace fs = std::filesystem;

namespace {
// A short name of its own: the target's name may already take the whole name length.
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::size_t kTempRandomBytes = 8;
}  // namespace

fs::path atomic_write_temp_path(const fs::path& path) {
    return path.parent_path() / (std::string(kTempPrefix) + random_hex(kTempRandomBytes));
}

bool is_atomic_write_temp_name(std::string_view name) {
    if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 2 * kTempRandomBytes) return false;
    for (char c : name.substr(kTempPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Error file_too_large(std::uint64_t max_bytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    if (max_bytes >= kMiB && max_bytes % kMiB == 0)
        return Error(fmt::format("larger than {} MiB", max_bytes / kMiB), ErrorCode::too_large);
    return Error(fmt::format("larger than {} bytes", max_bytes), ErrorCode::too_large);
}

Error not_a_regular_file() { return Error("not a regular file", ErrorCode::not_regular_file); }

}  // namespace cvsb::platform
