// Test-only signing: RSA key pairs made at test time and RS256 tokens built
// from a claims JSON text, so token checks run against real signatures.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace cvsb::testing {

struct TestKeyPair {
    std::string public_pem;
    std::shared_ptr<void> private_key;  // EVP_PKEY* (OpenSSL) or BCRYPT_KEY_HANDLE (CNG)
};

// A fresh 2048-bit RSA key pair.
TestKeyPair make_rsa_key_pair();

std::string base64url(std::string_view bytes);

// header.payload.signature with the given header and payload JSON texts, signed
// RS256 with `key` (the signature is made whatever the header's alg says).
std::string sign_token(const TestKeyPair& key, std::string_view payload_json,
                       std::string_view header_json = R"({"alg":"RS256","typ":"JWT"})");

// A claims payload for the usual fields.
std::string claims_json(std::string_view iss, std::string_view aud, long long exp, long long iat,
                        std::string_view install_token, std::string_view sub = "portal-user");

}  // namespace cvsb::testing
