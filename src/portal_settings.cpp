#include "portal_settings.hpp"

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "build_config.hpp"
#include "logging.hpp"
#include "platform/fs.hpp"

namespace cvsb {

namespace {

constexpr std::string_view kTarget = "corvella_sonobridge::portal_settings";

std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no PEM public key found";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// One optional string member; an error text when present with another type or blank.
std::optional<std::string> take_string(const nlohmann::json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::string("`") + key + "` must be a string";
    const auto& s = it->get_ref<const std::string&>();
    if (s.find_first_not_of(" \t\r\n") == std::string::npos) return std::string("`") + key + "` must not be blank";
    out = s;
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
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return Error(openssl_error_text());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
    if (!key) return Error(openssl_error_text());
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error("the key is not an RSA key");
    return {};
}

Result<PortalSettings> load_portal_settings(const std::filesystem::path& config_dir) {
    PortalSettings settings = default_portal_settings();
    const auto path = portal_settings_path(config_dir);
    bool key_from_file = false;

    auto text = platform::read_file(path);
    if (!text.ok()) {
        if (!platform::is_not_found(text.error())) {
            logging::warn(kTarget, "portal settings file unreadable — using the built-in portal settings",
                          {logging::display("path", path.string()),
                           logging::display("error", text.error().chain_text())});
        }
    } else {
        auto doc = nlohmann::json::parse(*text, nullptr, false);
        std::optional<std::string> problem;
        PortalSettings from_file = settings;
        if (doc.is_discarded()) {
            problem = "not valid JSON";
        } else if (!doc.is_object()) {
            problem = "not a JSON object";
        } else {
            problem = take_string(doc, "origin", from_file.origin);
            if (!problem) problem = take_string(doc, "issuer", from_file.issuer);
            if (!problem) problem = take_string(doc, "public_key_pem", from_file.public_key_pem);
        }
        if (problem) {
            logging::warn(kTarget, "portal settings file unreadable — using the built-in portal settings",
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
    logging::debug(kTarget, "portal settings loaded",
                   {logging::text("origin", settings.origin), logging::text("issuer", settings.issuer),
                    logging::flag("key_from_file", key_from_file)});
    return settings;
}

}  // namespace cvsb
