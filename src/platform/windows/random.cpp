#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <fmt/format.h>

namespace cvsb::platform {

Status fill_random(std::span<std::uint8_t> out) {
    const NTSTATUS st =
        BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return Error(fmt::format("BCryptGenRandom failed (status 0x{:08x})", static_cast<unsigned long>(st)));
    return {};
}

}  // namespace cvsb::platform
