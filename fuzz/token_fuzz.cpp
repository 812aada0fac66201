// The portal token check. The first byte picks the form of the rest:
//   even: the rest is the token text as the Hello carries it (splitting, base64url,
//         header, signature input);
//   odd:  the rest is "header JSON" NUL "payload JSON", signed here with the
//         fixture key so the claims reader and the claim checks are reached.
// Every token is refused or admitted with one of the AuthError texts; an
// admitted one carries our install token; and a token never survives the
// redaction that peer texts get before they reach a log field.
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "fuzz_support.hpp"
#include "transport/token.hpp"
#include "util/peer_text.hpp"

namespace t = cvsb::transport;
using cvsb::fuzz::as_text;

namespace {

constexpr std::string_view kInstallToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kIssuer = "portal.test";
constexpr std::uint64_t kNow = 1'800'000'000;

struct Fixture {
    EVP_PKEY* key = nullptr;
    std::string public_pem;
};

Fixture make_fixture() {
    Fixture f;
    // A small key keeps signing cheap; the check does not look at the key size.
    f.key = EVP_RSA_gen(1024);
    if (!f.key) cvsb::fuzz::fail("cannot make the fixture key");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), f.key);
    char* bytes = nullptr;
    long n = BIO_get_mem_data(bio.get(), &bytes);
    f.public_pem.assign(bytes, static_cast<std::size_t>(n));
    return f;
}

const Fixture& fixture() {
    static const Fixture f = make_fixture();
    return f;
}

std::string base64url(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
    return out;
}

std::string sign(std::string_view signed_part) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, fixture().key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size()) != 1)
        cvsb::fuzz::fail("cannot sign");
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) != 1)
        cvsb::fuzz::fail("cannot sign");
    sig.resize(len);
    return sig;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto rest = as_text(data + 1, size - 1);
    std::string token;
    std::string signature;
    const bool signed_here = (data[0] & 1) != 0;
    if (signed_here) {
        auto parts = cvsb::fuzz::split_nul(rest, 2);
        if (parts.size() < 2) return 0;
        token = base64url(parts[0]) + "." + base64url(parts[1]);
        signature = base64url(sign(token));
        token += "." + signature;
    } else {
        token = std::string(rest);
    }

    auto verdict = t::verify_install_token(token, fixture().public_pem, kInstallToken, kIssuer, kNow);
    // A token whose header the check took (its payload was read) is redacted from
    // any peer text it stands in, when its header is written as JSON libraries
    // write it (the object first).
    const bool payload_read = std::holds_alternative<t::CorvellaClaims>(verdict) || [&] {
        const auto& e = std::get<t::AuthError>(verdict);
        return e.kind == t::AuthError::Kind::LifetimeTooLong || e.kind == t::AuthError::Kind::InstallTokenMismatch ||
               e.detail == "ExpiredSignature" || e.detail == "InvalidIssuer" || e.detail == "InvalidAudience";
    }();
    if (signed_here && payload_read && rest.starts_with("{")) {
        const auto shown = cvsb::util::peer_text("Hello jwt=" + token + " from the portal");
        CVSB_FUZZ_CHECK(shown.find(signature) == std::string::npos, shown);
    }
    if (auto* claims = std::get_if<t::CorvellaClaims>(&verdict)) {
        CVSB_FUZZ_CHECK(claims->install_token == kInstallToken, token);
        CVSB_FUZZ_CHECK(claims->iss == kIssuer && claims->aud == t::kTokenAudience, token);
        CVSB_FUZZ_CHECK(claims->exp >= kNow - t::kTokenLeewaySecs, token);
        CVSB_FUZZ_CHECK(claims->iat > claims->exp || claims->exp - claims->iat <= t::kMaxTokenLifetimeSecs, token);
    } else {
        const auto& err = std::get<t::AuthError>(verdict);
        CVSB_FUZZ_CHECK(err.kind != t::AuthError::Kind::MissingOrigin &&
                            err.kind != t::AuthError::Kind::OriginNotAllowed,
                        token);
        // The fixture key always loads, and a token signed here always verifies.
        CVSB_FUZZ_CHECK(err.text() != "invalid JWT: InvalidKeyFormat", token);
        if (signed_here) CVSB_FUZZ_CHECK(err.kind != t::AuthError::Kind::BadSignature, token);
        (void)err.text();
    }
    return 0;
}
