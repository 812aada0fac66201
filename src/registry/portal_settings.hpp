// The portal's identity: its web origin, the issuer it writes into its tokens and
// the RSA public key that verifies them. "portal.json" in the per-user folder may
// override each one (all keys optional); what it leaves out takes the built-in
// default. Loaded once at start-up; the key is checked there with OpenSSL.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace cvsb::registry {

struct PortalSettings {
    std::string origin;          // scheme and host, e.g. "https://portal.corvella.app"
    std::string issuer;          // expected `iss` of portal tokens
    std::string public_key_pem;  // SubjectPublicKeyInfo PEM block of an RSA key
};

// The built-in settings, from config/ at build time.
PortalSettings default_portal_settings();

// Path of "portal.json" inside the given per-user folder.
std::filesystem::path portal_settings_path(const std::filesystem::path& config_dir);

// Reads "portal.json" from the per-user folder. A missing file gives the defaults;
// an unreadable or malformed one is logged at WARN and ignored. A public key that
// does not parse as an RSA public key is an error naming where it came from.
Result<PortalSettings> load_portal_settings(const std::filesystem::path& config_dir);

// Success when `pem` holds one PEM public-key block of an RSA key; else the
// OpenSSL reason.
Status check_rsa_public_key(std::string_view pem);

}  // namespace cvsb::registry
