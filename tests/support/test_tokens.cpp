#include "support/test_tokens.hpp"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace cvsb::testing {

TestKeyPair make_rsa_key_pair() {
    EVP_PKEY* raw = EVP_RSA_gen(2048);
    if (!raw) throw std::runtime_error("RSA key generation failed");
    std::shared_ptr<void> key(raw, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, raw);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return TestKeyPair{pem, key};
}

std::string base64url(std::string_view bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += abc[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
    return out;
}

std::string sign_token(const TestKeyPair& key, std::string_view payload_json, std::string_view header_json) {
    std::string signing_input = base64url(header_json) + "." + base64url(payload_json);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key.private_key.get()));
    std::size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                   signing_input.size());
    std::vector<unsigned char> sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                   signing_input.size());
    EVP_MD_CTX_free(ctx);
    return signing_input + "." + base64url(std::string_view(reinterpret_cast<const char*>(sig.data()), len));
}

std::string claims_json(std::string_view iss, std::string_view aud, long long exp, long long iat,
                        std::string_view install_token, std::string_view sub) {
    return fmt::format(R"({{"sub":"{}","iss":"{}","aud":"{}","exp":{},"iat":{},"install_token":"{}"}})", sub, iss,
                       aud, exp, iat, install_token);
}

}  // namespace cvsb::testing
