#include "platform/rs256.hpp"

#include <climits>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace cvsb::platform {

struct RsaPublicKey::Impl {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

RsaPublicKey::RsaPublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RsaPublicKey::RsaPublicKey(RsaPublicKey&&) noexcept = default;
RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&&) noexcept = default;
RsaPublicKey::~RsaPublicKey() = default;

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

Result<RsaPublicKey> load_rsa_public_key(std::string_view pem) {
    ERR_clear_error();
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) return Error("no PEM public key found");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return Error(openssl_error_text());
    auto impl = std::make_unique<RsaPublicKey::Impl>();
    impl->key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!impl->key) return Error(openssl_error_text());
    ERR_clear_error();
    if (EVP_PKEY_get_base_id(impl->key.get()) != EVP_PKEY_RSA) return Error("the key is not an RSA key");
    return RsaPublicKey(std::move(impl));
}

bool rs256_verifies(const RsaPublicKey& key, std::string_view signed_bytes, std::string_view signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.impl().key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size()) == 1;
    ERR_clear_error();  // leave nothing of a refused signature in this thread's queue
    return ok;
}

}  // namespace cvsb::platform
