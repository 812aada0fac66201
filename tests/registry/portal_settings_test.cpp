#include "registry/portal_settings.hpp"

#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "build_config.hpp"
#include "log/logging.hpp"
#include "platform/process.hpp"

namespace cvsb {
namespace {

using ::testing::HasSubstr;

std::string public_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string rsa_public_pem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    return public_pem(key.get());
}

std::string ec_public_pem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    return public_pem(key.get());
}

class PortalSettingsTest : public ::testing::Test {
protected:
    PortalSettingsTest()
        : dir_(std::filesystem::temp_directory_path() /
               fmt::format("cvsb-portal-{}-{}", platform::current_pid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~PortalSettingsTest() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& text) { std::ofstream(dir_ / "portal.json") << text; }

    std::filesystem::path dir_;
};

TEST_F(PortalSettingsTest, MissingFileGivesTheBuiltInSettings) {
    auto s = load_portal_settings(dir_);
    ASSERT_TRUE(s.ok()) << s.error().chain_text();
    EXPECT_EQ(s->origin, "https://portal.corvella.app");
    EXPECT_EQ(s->issuer, "corvella-portal");
    EXPECT_EQ(s->public_key_pem, build::kDefaultPortalPublicKeyPem);
    EXPECT_TRUE(check_rsa_public_key(build::kDefaultPortalPublicKeyPem).ok());
}

TEST_F(PortalSettingsTest, EachKeyOverridesItsDefaultAlone) {
    const std::string key = rsa_public_pem();
    write(nlohmann::json{{"public_key_pem", key}, {"origin", "http://localhost:5173"}}.dump());
    auto s = load_portal_settings(dir_);
    ASSERT_TRUE(s.ok()) << s.error().chain_text();
    EXPECT_EQ(s->origin, "http://localhost:5173");
    EXPECT_EQ(s->issuer, "corvella-portal");
    EXPECT_EQ(s->public_key_pem, key);

    write(R"({"issuer": "test-issuer", "other": 1})");
    s = load_portal_settings(dir_);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->issuer, "test-issuer");
    EXPECT_EQ(s->origin, "https://portal.corvella.app");
    EXPECT_EQ(s->public_key_pem, build::kDefaultPortalPublicKeyPem);
}

TEST_F(PortalSettingsTest, MalformedFileIsIgnoredWithAWarning) {
    const char* cases[] = {
        "{not json",
        "[1,2]",
        R"({"origin": 5, "issuer": "x"})",
        R"({"origin": "", "issuer": "x"})",
        R"({"issuer": "x", "public_key_pem": ["a"]})",
        R"({"issuer": "x", "issuer": "y"})",
    };
    for (const char* text : cases) {
        write(text);
        cvsb::logging::start_capture();
        auto s = load_portal_settings(dir_);
        std::string log = cvsb::logging::end_capture();
        ASSERT_TRUE(s.ok()) << text;
        EXPECT_EQ(s->issuer, "corvella-portal") << text;
        EXPECT_EQ(s->origin, "https://portal.corvella.app") << text;
        EXPECT_THAT(log, HasSubstr("WARN")) << text;
        EXPECT_THAT(log, HasSubstr("portal.json")) << text;
    }
}

TEST_F(PortalSettingsTest, KeyThatIsNotAnRsaPublicKeyStopsStartUpNamingTheFile) {
    const std::string cases[] = {
        "not a key",
        ec_public_pem(),
        "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
    };
    for (const auto& key : cases) {
        write(nlohmann::json{{"public_key_pem", key}}.dump());
        auto s = load_portal_settings(dir_);
        ASSERT_FALSE(s.ok()) << key;
        EXPECT_EQ(s.error().message(),
                  "portal public key in " + (dir_ / "portal.json").string() + " is not an RSA public key")
            << key;
    }
}

}  // namespace
}  // namespace cvsb
