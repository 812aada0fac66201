#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace cvsb::platform {

static Status fill_random(std::uint8_t* out, std::size_t n) {
    const NTSTATUS st = BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return Error(fmt::format("BCryptGenRandom failed (status 0x{:08x})", static_cast<unsigned long>(st)));
    return {};
}

Result<std::array<std::uint8_t, 16>> random_16() {
    std::array<std::uint8_t, 16> out{};
    CVSB_TRY_VOID(fill_random(out.data(), out.size()).context("read system random source"));
    return out;
}

std::string random_hex(std::size_t n_bytes) {
    std::vector<std::uint8_t> buf(n_bytes);
    if (!fill_random(buf.data(), buf.size()).ok()) std::abort();
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : buf) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace cvsb::platform
