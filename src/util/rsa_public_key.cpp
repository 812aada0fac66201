#include "util/rsa_public_key.hpp"

#include <climits>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace cvsb {
namespace {

std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no PEM public key found";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace

void RsaPublicKeyDeleter::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Result<RsaPublicKey> load_rsa_public_key(std::string_view pem) {
    ERR_clear_error();
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) return Error("no PEM public key found");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return Error(openssl_error_text());
    RsaPublicKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return Error(openssl_error_text());
    ERR_clear_error();
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error("the key is not an RSA key");
    return key;
}

}  // namespace cvsb
