// The system's cryptographic random source.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "util/error.hpp"

namespace cvsb::platform {

// Fills `out` from the system's source (getrandom; BCryptGenRandom).
Status fill_random(std::span<std::uint8_t> out);
// 16 random bytes at a time, as the install token and mic ids need.
Result<std::array<std::uint8_t, 16>> random_16();
// n random bytes as 2n lower-case hex digits (aborts only if the kernel refuses).
std::string random_hex(std::size_t n_bytes);

}  // namespace cvsb::platform
