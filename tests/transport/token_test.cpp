#include "transport/token.hpp"

#include <gtest/gtest.h>

#include "support/test_tokens.hpp"

using namespace cvsb::transport;
using cvsb::testing::base64url;
using cvsb::testing::claims_json;
using cvsb::testing::sign_token;
using cvsb::testing::TestKeyPair;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr const char* kIssuer = "https://portal.test";
constexpr const char* kInstall = "0123456789abcdef0123456789abcdef";

class TokenCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = new TestKeyPair(cvsb::testing::make_rsa_key_pair());
        other_ = new TestKeyPair(cvsb::testing::make_rsa_key_pair());
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_;
    }

    static std::string good_claims(long long exp = kNow + 300, long long iat = kNow - 10) {
        return claims_json(kIssuer, "corvella-sonobridge", exp, iat, kInstall);
    }
    // The verdict's text: "ok" or the AuthError text.
    static std::string check(const std::string& jwt, const std::string& pem) {
        auto v = verify_install_token(jwt, pem, kInstall, kIssuer, kNow);
        if (auto* e = std::get_if<AuthError>(&v)) return e->text();
        return "ok";
    }
    static std::string check(const std::string& jwt) { return check(jwt, key_->public_pem); }

    static TestKeyPair* key_;
    static TestKeyPair* other_;
};
TestKeyPair* TokenCheck::key_ = nullptr;
TestKeyPair* TokenCheck::other_ = nullptr;

TEST_F(TokenCheck, ClaimRules) {
    const auto& k = *key_;
    struct Case {
        const char* name;
        std::string jwt;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"valid", sign_token(k, good_claims()), "ok"},
        {"expiry at now-30", sign_token(k, good_claims(kNow - 30, kNow - 100)), "ok"},
        {"expiry at now-31", sign_token(k, good_claims(kNow - 31, kNow - 100)), "invalid JWT: ExpiredSignature"},
        {"lifetime 600", sign_token(k, good_claims(kNow + 100, kNow - 500)), "ok"},
        {"lifetime 601", sign_token(k, good_claims(kNow + 100, kNow - 501)),
         "JWT lifetime 601s exceeds maximum allowed 600s"},
        {"wrong issuer",
         sign_token(k, claims_json("https://evil.test", "corvella-sonobridge", kNow + 60, kNow, kInstall)),
         "invalid JWT: InvalidIssuer"},
        {"wrong audience", sign_token(k, claims_json(kIssuer, "someone-else", kNow + 60, kNow, kInstall)),
         "invalid JWT: InvalidAudience"},
        {"install token case",
         sign_token(k, claims_json(kIssuer, "corvella-sonobridge", kNow + 60, kNow, "0123456789ABCDEF0123456789abcdef")),
         "JWT install_token does not match helper's bundled install_token"},
        {"install token trailing blank",
         sign_token(k, claims_json(kIssuer, "corvella-sonobridge", kNow + 60, kNow, std::string(kInstall) + " ")),
         "JWT install_token does not match helper's bundled install_token"},
        // The first failure in check order decides.
        {"expired and wrong install token",
         sign_token(k, claims_json(kIssuer, "corvella-sonobridge", kNow - 100, kNow - 200, "nope")),
         "invalid JWT: ExpiredSignature"},
        {"wrong issuer and too long", sign_token(k, claims_json("x", "corvella-sonobridge", kNow + 9000, kNow, kInstall)),
         "invalid JWT: InvalidIssuer"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.jwt), c.want) << c.name;

    auto v = verify_install_token(sign_token(k, good_claims()), k.public_pem, kInstall, kIssuer, kNow);
    ASSERT_TRUE(std::holds_alternative<CorvellaClaims>(v));
    EXPECT_EQ(std::get<CorvellaClaims>(v).sub, "portal-user");
    EXPECT_EQ(std::get<CorvellaClaims>(v).exp, kNow + 300);
}

// The token's times against the clock (kNow), with the 30 s leeway on every
// side: a token from a portal whose clock is a little ahead still passes; one
// dated ahead further, or meant to outlive the longest lifetime, does not.
TEST_F(TokenCheck, TimesAgainstTheClock) {
    const auto& k = *key_;
    constexpr long long now = kNow;
    constexpr long long day = 86400;
    constexpr long long in_2100 = 4'102'444'800;
    const auto with_nbf = [&](long long exp, long long iat, const std::string& nbf) {
        std::string claims = good_claims(exp, iat);
        claims.insert(claims.size() - 1, ",\"nbf\":" + nbf);
        return sign_token(k, claims);
    };
    struct Case {
        const char* name;
        std::string jwt;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"issued now", sign_token(k, good_claims(now + 600, now)), "ok"},
        {"issued at the leeway ahead", sign_token(k, good_claims(now + 630, now + 30)), "ok"},
        {"issued past the leeway ahead", sign_token(k, good_claims(now + 300, now + 31)),
         "invalid JWT: IssuedInTheFuture"},
        {"iat and nbf a day ahead", with_nbf(now + day + 300, now + day, std::to_string(now + day)),
         "invalid JWT: ImmatureSignature"},
        {"iat a day ahead", sign_token(k, good_claims(now + day + 300, now + day)), "invalid JWT: IssuedInTheFuture"},
        {"iat = exp in 2100", sign_token(k, good_claims(in_2100, in_2100)), "invalid JWT: IssuedInTheFuture"},
        {"exp in 2100, issued now", sign_token(k, good_claims(in_2100, now)),
         "JWT lifetime 2302444800s exceeds maximum allowed 600s"},
        {"iat after exp, far ahead", sign_token(k, good_claims(now + 10, now + 5000)), "invalid JWT: IssuedInTheFuture"},
        {"iat after exp, within the leeway", sign_token(k, good_claims(now - 5, now + 20)), "ok"},
        {"nbf at the leeway ahead", with_nbf(now + 300, now, std::to_string(now + 30)), "ok"},
        {"nbf past the leeway ahead", with_nbf(now + 300, now, std::to_string(now + 31)),
         "invalid JWT: ImmatureSignature"},
        {"nbf in the past", with_nbf(now + 300, now, std::to_string(now - day)), "ok"},
        {"nbf null", with_nbf(now + 300, now, "null"), "ok"},
        {"nbf as text", with_nbf(now + 300, now, "\"1800000000\""),
         "invalid JWT: JSON error: invalid type: string \"1800000000\", expected u64 at line 1 column 180"},
        // The checks keep their order: an expired token reports its expiry.
        {"expired and nbf ahead", with_nbf(now - 31, now - 100, std::to_string(now + day)),
         "invalid JWT: ExpiredSignature"},
        {"too long and issued ahead", sign_token(k, good_claims(now + day + 601, now + day)),
         "JWT lifetime 601s exceeds maximum allowed 600s"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.jwt), c.want) << c.name;
}

TEST_F(TokenCheck, ClaimShapesAreJsonErrors) {
    const auto& k = *key_;
    struct Case {
        const char* name;
        std::string payload;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"aud as array",
         R"({"sub":"s","iss":"https://portal.test","aud":["corvella-sonobridge"],"exp":1800000300,"iat":1800000000,"install_token":"x"})",
         "invalid JWT: JSON error: invalid type: sequence, expected a string at line 1 column 68"},
        {"exp with exponent",
         R"({"sub":"s","iss":"i","aud":"a","exp":1.8e9,"iat":1,"install_token":"x"})",
         "invalid JWT: JSON error: invalid type: floating point `1800000000.0`, expected u64 at line 1 column 42"},
        {"exp with fraction", R"({"sub":"s","iss":"i","aud":"a","exp":5.5,"iat":1,"install_token":"x"})",
         "invalid JWT: JSON error: invalid type: floating point `5.5`, expected u64 at line 1 column 40"},
        {"exp as string", R"({"sub":"s","iss":"i","aud":"a","exp":"1800000300","iat":1,"install_token":"x"})",
         "invalid JWT: JSON error: invalid type: string \"1800000300\", expected u64 at line 1 column 49"},
        {"negative iat", R"({"sub":"s","iss":"i","aud":"a","exp":1,"iat":-1,"install_token":"x"})",
         "invalid JWT: JSON error: invalid value: integer `-1`, expected u64 at line 1 column 47"},
        {"missing exp", R"({"sub":"s","iss":"i","aud":"a","iat":1,"install_token":"x"})",
         "invalid JWT: JSON error: missing field `exp` at line 1 column 59"},
        {"duplicate iss", R"({"sub":"s","iss":"i","iss":"i","aud":"a","exp":1,"iat":1,"install_token":"x"})",
         "invalid JWT: JSON error: duplicate field `iss` at line 1 column 26"},
        {"array payload", R"(["s","i","a",1,1,"x"])",
         "invalid JWT: JSON error: invalid type: sequence, expected struct CorvellaClaims at line 1 column 21"},
        {"string payload", R"("hello")",
         "invalid JWT: JSON error: invalid type: string \"hello\", expected struct CorvellaClaims at line 1 column 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(sign_token(k, c.payload)), c.want) << c.name;
}

TEST_F(TokenCheck, SignatureKeyAndShape) {
    const auto& k = *key_;
    const std::string good = sign_token(k, good_claims());
    const std::string payload = base64url(good_claims());
    struct Case {
        const char* name;
        std::string jwt;
        std::string pem;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"another key", sign_token(*other_, good_claims()), k.public_pem, "JWT signature verification failed"},
        {"tampered payload",
         good.substr(0, good.find('.')) + "." + base64url(good_claims(kNow + 301)) + good.substr(good.rfind('.')),
         k.public_pem, "JWT signature verification failed"},
        {"HS256 header", sign_token(k, good_claims(), R"({"alg":"HS256","typ":"JWT"})"), k.public_pem,
         "invalid JWT: InvalidAlgorithm"},
        {"RS512 header", sign_token(k, good_claims(), R"({"alg":"RS512"})"), k.public_pem,
         "invalid JWT: InvalidAlgorithm"},
        {"unknown alg", sign_token(k, good_claims(), R"({"alg":"none"})"), k.public_pem,
         "invalid JWT: JSON error: unknown variant `none`, expected one of `HS256`, `HS384`, `HS512`, `ES256`, "
         "`ES384`, `RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA` at line 1 column 13"},
        {"header without alg", sign_token(k, good_claims(), R"({"typ":"JWT"})"), k.public_pem,
         "invalid JWT: JSON error: missing field `alg` at line 1 column 13"},
        {"one dot", "abc.def", k.public_pem, "invalid JWT: InvalidToken"},
        {"no dot", "abcdef", k.public_pem, "invalid JWT: InvalidToken"},
        {"dot in header", "a." + good, k.public_pem, "invalid JWT: Base64 error: invalid base64url symbol 46, offset 1"},
        {"padded signature", good + "=", k.public_pem,
         "invalid JWT: Base64 error: invalid base64url symbol 61, offset 342"},
        {"payload not base64", good.substr(0, good.find('.')) + ".!!!." + "AAAA", k.public_pem,
         "JWT signature verification failed"},
        {"not a key", good, "hello", "invalid JWT: InvalidKeyFormat"},
        {"empty key", good, "", "invalid JWT: InvalidKeyFormat"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.jwt, c.pem), c.want) << c.name;
}

TEST(AuthErrorText, Forms) {
    EXPECT_EQ(AuthError::missing_origin().text(), "missing Origin header");
    EXPECT_EQ(AuthError::origin_not_allowed("null").text(), "origin null not in allowlist");
    EXPECT_EQ(AuthError::lifetime_too_long(3600, 600).text(), "JWT lifetime 3600s exceeds maximum allowed 600s");
    EXPECT_EQ(AuthError::bad_signature().text(), "JWT signature verification failed");
}

}  // namespace
