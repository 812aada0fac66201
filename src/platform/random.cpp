// What both systems' random sources share; fill_random is each system's own.
#include "platform/random.hpp"

#include <cstdlib>
#include <vector>

namespace cvsb::platform {

Result<std::array<std::uint8_t, 16>> random_16() {
    std::array<std::uint8_t, 16> out{};
    CVSB_TRY_VOID(fill_random(out).context("read system random source"));
    return out;
}

std::string random_hex(std::size_t n_bytes) {
    std::vector<std::uint8_t> buf(n_bytes);
    if (!fill_random(buf).ok()) std::abort();
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : buf) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace cvsb::platform
