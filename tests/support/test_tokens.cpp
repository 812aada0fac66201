#include "support/test_tokens.hpp"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#else
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#endif

namespace cvsb::testing {

#if defined(_WIN32)
// CNG makes the key pair and the signatures; the public key leaves as a
// SubjectPublicKeyInfo PEM block, as a portal would publish it.
namespace {

BCRYPT_ALG_HANDLE rsa_alg() {
    static BCRYPT_ALG_HANDLE h = [] {
        BCRYPT_ALG_HANDLE a = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&a, BCRYPT_RSA_ALGORITHM, nullptr, 0)))
            throw std::runtime_error("no RSA provider");
        return a;
    }();
    return h;
}

std::vector<BYTE> encode(LPCSTR type, const void* what) {
    DWORD n = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, what, 0, nullptr, nullptr, &n))
        throw std::runtime_error("CryptEncodeObjectEx failed");
    std::vector<BYTE> out(n);
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, what, 0, nullptr, out.data(), &n))
        throw std::runtime_error("CryptEncodeObjectEx failed");
    out.resize(n);
    return out;
}

std::string pem_of(const std::vector<BYTE>& der) {
    DWORD n = 0;
    const DWORD flags = CRYPT_STRING_BASE64;
    CryptBinaryToStringA(der.data(), static_cast<DWORD>(der.size()), flags, nullptr, &n);
    std::string b64(n, '\0');
    CryptBinaryToStringA(der.data(), static_cast<DWORD>(der.size()), flags, b64.data(), &n);
    b64.resize(n);
    std::string body;
    for (char c : b64)
        if (c != '\r') body += c;
    return "-----BEGIN PUBLIC KEY-----\n" + body + "-----END PUBLIC KEY-----\n";
}

}  // namespace

TestKeyPair make_rsa_key_pair() {
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!BCRYPT_SUCCESS(BCryptGenerateKeyPair(rsa_alg(), &key, 2048, 0)) || !BCRYPT_SUCCESS(BCryptFinalizeKeyPair(key, 0)))
        throw std::runtime_error("RSA key generation failed");
    std::shared_ptr<void> owned(key, [](void* k) { BCryptDestroyKey(static_cast<BCRYPT_KEY_HANDLE>(k)); });
    ULONG n = 0;
    BCryptExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &n, 0);
    std::vector<BYTE> blob(n);
    if (!BCRYPT_SUCCESS(BCryptExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, blob.data(), n, &n, 0)))
        throw std::runtime_error("RSA key export failed");
    std::vector<BYTE> pkcs1 = encode(CNG_RSA_PUBLIC_KEY_BLOB, blob.data());
    static char oid[] = szOID_RSA_RSA;
    static BYTE null_params[] = {0x05, 0x00};
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = oid;
    info.Algorithm.Parameters = {sizeof null_params, null_params};
    info.PublicKey = {static_cast<DWORD>(pkcs1.size()), pkcs1.data(), 0};
    return TestKeyPair{pem_of(encode(X509_PUBLIC_KEY_INFO, &info)), owned};
}

static std::string rs256_sign(const TestKeyPair& key, const std::string& input) {
    BCRYPT_ALG_HANDLE sha = nullptr;
    BCryptOpenAlgorithmProvider(&sha, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    BCRYPT_HASH_HANDLE hash = nullptr;
    UCHAR digest[32];
    BCryptCreateHash(sha, &hash, nullptr, 0, nullptr, 0, 0);
    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(input.data())), static_cast<ULONG>(input.size()), 0);
    BCryptFinishHash(hash, digest, sizeof digest, 0);
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(sha, 0);
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    auto k = static_cast<BCRYPT_KEY_HANDLE>(key.private_key.get());
    ULONG n = 0;
    BCryptSignHash(k, &padding, digest, sizeof digest, nullptr, 0, &n, BCRYPT_PAD_PKCS1);
    std::string sig(n, '\0');
    if (!BCRYPT_SUCCESS(BCryptSignHash(k, &padding, digest, sizeof digest, reinterpret_cast<PUCHAR>(sig.data()), n, &n,
                                       BCRYPT_PAD_PKCS1)))
        throw std::runtime_error("RS256 signing failed");
    sig.resize(n);
    return sig;
}
#else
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

static std::string rs256_sign(const TestKeyPair& key, const std::string& input) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key.private_key.get()));
    std::size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
}
#endif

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
    return signing_input + "." + base64url(rs256_sign(key, signing_input));
}

std::string claims_json(std::string_view iss, std::string_view aud, long long exp, long long iat,
                        std::string_view install_token, std::string_view sub) {
    return fmt::format(R"({{"sub":"{}","iss":"{}","aud":"{}","exp":{},"iat":{},"install_token":"{}"}})", sub, iss,
                       aud, exp, iat, install_token);
}

}  // namespace cvsb::testing
