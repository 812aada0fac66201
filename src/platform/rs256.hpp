// RS256 signatures (RSASSA-PKCS1-v1_5 with SHA-256, RFC 7518) checked against an
// RSA public key given as PEM text (one SubjectPublicKeyInfo block): OpenSSL on
// Linux, CNG on Windows. The one key loader of the portal settings' check and the
// token verification.
#pragma once

#include <memory>
#include <string_view>

#include "util/error.hpp"

namespace cvsb::platform {

class RsaPublicKey {
public:
    struct Impl;
    explicit RsaPublicKey(std::unique_ptr<Impl> impl);
    RsaPublicKey(RsaPublicKey&&) noexcept;
    RsaPublicKey& operator=(RsaPublicKey&&) noexcept;
    ~RsaPublicKey();
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The key, or why not: "no PEM public key found" when the text holds no key
// block, "the key is not an RSA key", or the crypto library's reason.
Result<RsaPublicKey> load_rsa_public_key(std::string_view pem);

// Whether `signature` is a valid RS256 signature of `signed_bytes` under `key`.
bool rs256_verifies(const RsaPublicKey& key, std::string_view signed_bytes, std::string_view signature);

}  // namespace cvsb::platform
