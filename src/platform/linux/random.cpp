#include "platform/random.hpp"

#include <sys/random.h>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace cvsb::platform {

static Status fill_random(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        got += static_cast<std::size_t>(r);
    }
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
