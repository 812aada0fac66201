#include "registry/portal_settings.hpp"

#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "log/logging.hpp"
#include "platform/process.hpp"
#include "support/test_tokens.hpp"

namespace cvsb::registry {
namespace {

using ::testing::HasSubstr;

std::string rsa_public_pem() { return cvsb::testing::make_rsa_key_pair().public_pem; }

// A P-256 public key: a valid PEM key block that is not RSA.
std::string ec_public_pem() {
    return "-----BEGIN PUBLIC KEY-----\n"
           "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEioDz67qlleROqWoUwlWBCKM6xvKJ\n"
           "zhF21KtrnP2zw5fE1dvduu82F+64CXYQ7I4kxgH5r5K4zLSV4S5VMD4AQw==\n"
           "-----END PUBLIC KEY-----\n";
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
}  // namespace cvsb::registry
