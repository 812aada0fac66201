#include "platform/rs256.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstring>
#include <string>
#include <vector>

namespace cvsb::platform {

struct RsaPublicKey::Impl {
    BCRYPT_KEY_HANDLE key = nullptr;
    ~Impl() {
        if (key != nullptr) BCryptDestroyKey(key);
    }
};

RsaPublicKey::RsaPublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RsaPublicKey::RsaPublicKey(RsaPublicKey&&) noexcept = default;
RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&&) noexcept = default;
RsaPublicKey::~RsaPublicKey() = default;

namespace {

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";

// The DER bytes of the first public-key block in the text.
bool pem_block_der(std::string_view pem, std::vector<BYTE>& der) {
    const auto begin = pem.find(kBegin);
    if (begin == std::string_view::npos) return false;
    const auto body = begin + kBegin.size();
    const auto end = pem.find(kEnd, body);
    if (end == std::string_view::npos) return false;
    const std::string b64(pem.substr(body, end - body));
    DWORD n = 0;
    if (!CryptStringToBinaryA(b64.data(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                              nullptr) ||
        n == 0)
        return false;
    der.resize(n);
    return CryptStringToBinaryA(b64.data(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64, der.data(), &n,
                                nullptr, nullptr) != FALSE;
}

// A structure decoded by crypt32 into one allocation of its own; its pointers
// point into that allocation, so it lives as long as the structure is read.
struct Decoded {
    void* p = nullptr;
    DWORD size = 0;
    ~Decoded() {
        if (p != nullptr) LocalFree(p);
    }
};

bool decode(LPCSTR type, const BYTE* data, DWORD size, Decoded& out) {
    return CryptDecodeObjectEx(X509_ASN_ENCODING, type, data, size, CRYPT_DECODE_ALLOC_FLAG, nullptr, &out.p,
                               &out.size) != FALSE;
}

// CNG's algorithm providers, opened once for the process (their handles may be
// used from any thread).
BCRYPT_ALG_HANDLE provider(LPCWSTR name) {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, name, nullptr, 0))) return nullptr;
    return h;
}
BCRYPT_ALG_HANDLE rsa_provider() {
    static const BCRYPT_ALG_HANDLE h = provider(BCRYPT_RSA_ALGORITHM);
    return h;
}
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE h = provider(BCRYPT_SHA256_ALGORITHM);
    return h;
}

bool sha256(std::string_view bytes, UCHAR (&digest)[32]) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (sha256_provider() == nullptr ||
        !BCRYPT_SUCCESS(BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0)))
        return false;
    const bool ok = BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                                  static_cast<ULONG>(bytes.size()), 0)) &&
                    BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    BCryptDestroyHash(hash);
    return ok;
}

}  // namespace

Result<RsaPublicKey> load_rsa_public_key(std::string_view pem) {
    std::vector<BYTE> der;
    if (!pem_block_der(pem, der)) return Error("no PEM public key found");
    Decoded info_buf;
    if (!decode(X509_PUBLIC_KEY_INFO, der.data(), static_cast<DWORD>(der.size()), info_buf))
        return Error("no PEM public key found");
    const auto* info = static_cast<const CERT_PUBLIC_KEY_INFO*>(info_buf.p);
    if (info->Algorithm.pszObjId == nullptr || std::strcmp(info->Algorithm.pszObjId, szOID_RSA_RSA) != 0)
        return Error("the key is not an RSA key");
    // The PKCS#1 RSAPublicKey inside, as the BCRYPT_RSAKEY_BLOB that CNG imports.
    Decoded blob;
    if (!decode(CNG_RSA_PUBLIC_KEY_BLOB, info->PublicKey.pbData, info->PublicKey.cbData, blob))
        return Error("the key is not an RSA key");
    auto impl = std::make_unique<RsaPublicKey::Impl>();
    if (rsa_provider() == nullptr) return Error("no RSA provider in CNG");
    const NTSTATUS st = BCryptImportKeyPair(rsa_provider(), nullptr, BCRYPT_RSAPUBLIC_BLOB, &impl->key,
                                            static_cast<PUCHAR>(blob.p), blob.size, 0);
    if (!BCRYPT_SUCCESS(st)) return Error("the RSA key cannot be imported");
    return RsaPublicKey(std::move(impl));
}

bool rs256_verifies(const RsaPublicKey& key, std::string_view signed_bytes, std::string_view signature) {
    UCHAR digest[32];
    if (!sha256(signed_bytes, digest)) return false;
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    return BCRYPT_SUCCESS(BCryptVerifySignature(key.impl().key, &padding, digest, sizeof digest,
                                                reinterpret_cast<PUCHAR>(const_cast<char*>(signature.data())),
                                                static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1));
}

}  // namespace cvsb::platform
