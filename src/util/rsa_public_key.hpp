// RSA public keys from PEM text (a SubjectPublicKeyInfo block), with OpenSSL:
// the one loader of the portal settings' check and the token verification.
#pragma once

#include <memory>
#include <string_view>

#include "util/error.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace cvsb {

struct RsaPublicKeyDeleter {
    void operator()(evp_pkey_st* key) const;
};
using RsaPublicKey = std::unique_ptr<evp_pkey_st, RsaPublicKeyDeleter>;

// The key, or OpenSSL's reason ("no PEM public key found" when the text holds no
// key block) or "the key is not an RSA key". Leaves OpenSSL's error queue empty.
Result<RsaPublicKey> load_rsa_public_key(std::string_view pem);

}  // namespace cvsb
