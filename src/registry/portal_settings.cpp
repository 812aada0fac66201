#include "registry/portal_settings.hpp"

#include <optional>
#include <utility>

#include "build_config.hpp"
#include "log/logging.hpp"
#include "platform/fs.hpp"
#include "registry/config_dir.hpp"
#include "util/json_reader.hpp"
#include "platform/rs256.hpp"

namespace cvsb::registry {

namespace {

constexpr std::string_view kPortalSettingsTarget = "corvella_sonobridge::portal_settings";

// The file's members; a problem text when it cannot be used.
std::optional<std::string> read_settings_file(std::string_view text, PortalSettings& into) {
    auto doc = util::strict_json::parse(text);
    if (!doc.ok()) return doc.error().message();
    std::optional<std::string> origin, issuer, key;
    auto st = util::strict_json::read_object(*doc, "struct PortalSettings",
                                       {util::strict_json::field("origin", origin), util::strict_json::field("issuer", issuer),
                                        util::strict_json::field("public_key_pem", key)});
    if (!st.ok()) return st.error().message();
    // A blank origin would admit pages that send an empty Origin header.
    for (auto [name, value] : {std::pair{"origin", &origin}, {"issuer", &issuer}, {"public_key_pem", &key}}) {
        if (value->has_value() && (*value)->find_first_not_of(" \t\r\n") == std::string::npos)
            return std::string("`") + name + "` must not be blank";
    }
    if (origin) into.origin = *origin;
    if (issuer) into.issuer = *issuer;
    if (key) into.public_key_pem = *key;
    return std::nullopt;
}

}  // namespace

PortalSettings default_portal_settings() {
    return PortalSettings{build::kDefaultPortalOrigin, build::kDefaultPortalIssuer, build::kDefaultPortalPublicKeyPem};
}

std::filesystem::path portal_settings_path(const std::filesystem::path& config_dir) {
    return config_dir / "portal.json";
}

Status check_rsa_public_key(std::string_view pem) {
    CVSB_TRY(auto key, platform::load_rsa_public_key(pem));
    return {};
}

Result<PortalSettings> load_portal_settings(const std::filesystem::path& config_dir) {
    PortalSettings settings = default_portal_settings();
    const auto path = portal_settings_path(config_dir);
    bool key_from_file = false;

    // Whoever could write it could choose the key that admits a portal.
    auto text = platform::read_trusted_file(path, kMaxStoredFileBytes);
    if (!text.ok()) {
        if (!text.error().is(ErrorCode::not_found)) {
            logging::warn(kPortalSettingsTarget, "portal settings file unreadable — using the built-in portal settings",
                          {logging::display("path", path.string()),
                           logging::display("error", text.error().chain_text())});
        }
    } else {
        PortalSettings from_file = settings;
        std::optional<std::string> problem = read_settings_file(*text, from_file);
        if (problem) {
            logging::warn(kPortalSettingsTarget, "portal settings file unreadable — using the built-in portal settings",
                          {logging::display("path", path.string()), logging::display("error", *problem)});
        } else {
            key_from_file = from_file.public_key_pem != settings.public_key_pem;
            settings = std::move(from_file);
        }
    }

    if (auto st = check_rsa_public_key(settings.public_key_pem); !st.ok()) {
        std::string where = key_from_file ? "portal public key in " + path.string() : std::string("built-in portal public key");
        return std::move(st).error().context(where + " is not an RSA public key");
    }
    logging::debug(kPortalSettingsTarget, "portal settings loaded",
                   {logging::text("origin", settings.origin), logging::text("issuer", settings.issuer),
                    logging::flag("key_from_file", key_from_file)});
    return settings;
}

}  // namespace cvsb::registry
