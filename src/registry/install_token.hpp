// The install token that pairs this installation with the portal: "install_token"
// in the per-user folder (mode 0600), at least 32 hex digits; 32 new lower-case
// digits from 16 random bytes when missing or invalid (replacing an existing
// file is logged at WARN with the reason, since the pairing is then lost). The
// token itself is never logged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace cvsb::registry {

// Reads the token from `dir`/install_token, or creates and stores a new one.
// Error: "persist install token to <path>" over the cause.
Result<std::string> load_or_create_install_token_in(const std::filesystem::path& dir);

// At least 32 bytes, every one an ASCII hex digit (either case).
bool is_valid_install_token(std::string_view token);

// The token in groups of four characters joined by "-" ("abcd-ef01-...").
std::string format_pairing_code(std::string_view token);

}  // namespace cvsb::registry
