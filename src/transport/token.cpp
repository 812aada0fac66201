#include "transport/token.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/rs256.hpp"
#include "util/json_reader.hpp"

namespace cvsb::transport {

namespace sj = cvsb::util::strict_json;

std::string AuthError::text() const {
    switch (kind) {
        case Kind::MissingOrigin: return "missing Origin header";
        case Kind::OriginNotAllowed: return fmt::format("origin {} not in allowlist", detail);
        case Kind::InvalidJwt: return fmt::format("invalid JWT: {}", detail);
        case Kind::BadSignature: return "JWT signature verification failed";
        case Kind::LifetimeTooLong: return fmt::format("JWT lifetime {}s exceeds maximum allowed {}s", lifetime, maximum);
        case Kind::InstallTokenMismatch: return "JWT install_token does not match helper's bundled install_token";
    }
    return "invalid JWT";
}

namespace {

// Every algorithm name a token header may carry; only RS256 is accepted.
constexpr std::array<std::string_view, 12> kKnownAlgorithms = {
    "HS256", "HS384", "HS512", "ES256", "ES384", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA",
};

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Unpadded base64url (RFC 4648 section 5), canonical trailing bits only.
std::variant<std::string, std::string> base64url_decode(std::string_view in) {
    using R = std::variant<std::string, std::string>;
    if (in.size() % 4 == 1) return R(std::in_place_index<1>, "invalid base64url length");
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        int v = base64url_value(in[i]);
        if (v < 0)
            return R(std::in_place_index<1>,
                     fmt::format("invalid base64url symbol {}, offset {}", static_cast<unsigned char>(in[i]), i));
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return R(std::in_place_index<1>, fmt::format("invalid base64url last symbol, offset {}", in.size() - 1));
    return R(std::in_place_index<0>, std::move(out));
}

std::optional<std::string> decode_part(std::string_view part, std::string& out) {
    auto r = base64url_decode(part);
    if (r.index() == 1) return "Base64 error: " + std::get<1>(r);
    out = std::move(std::get<0>(r));
    return std::nullopt;
}

sj::ParseOptions token_parse_options() {
    sj::ParseOptions opt;
    opt.refuse_duplicate_keys = false;  // repeated known fields are refused by the record reader
    return opt;
}

// The header's `alg`: RS256 passes, another known name is InvalidAlgorithm,
// anything else a JSON error.
std::optional<std::string> check_header(const std::string& json) {
    auto parsed = sj::parse(json, token_parse_options());
    if (!parsed.ok()) return "JSON error: " + parsed.error().message();
    std::string alg;
    std::optional<std::string> typ, cty, kid;
    auto st = sj::read_object(parsed.value(), "struct Header",
                              {sj::custom_field("alg", sj::Presence::Required,
                                                [&alg](const sj::Value& v) -> Status {
                                                    if (v.kind != sj::Kind::String)
                                                        return sj::invalid_type(v, "variant identifier");
                                                    for (auto name : kKnownAlgorithms)
                                                        if (v.text == name) {
                                                            alg = v.text;
                                                            return {};
                                                        }
                                                    return sj::unknown_variant(v.text, kKnownAlgorithms, v.end);
                                                }),
                               sj::field("typ", typ), sj::field("cty", cty), sj::field("kid", kid)});
    if (!st.ok()) return "JSON error: " + st.error().message();
    if (alg != "RS256") return std::string("InvalidAlgorithm");
    return std::nullopt;
}

TokenVerdict verify(std::string_view jwt, std::string_view pem, std::string_view install_token,
                    std::string_view expected_issuer, std::uint64_t now) {
    auto invalid = [](std::string why) { return TokenVerdict(AuthError::invalid_jwt(std::move(why))); };

    // 1. The key, loaded anew on every call.
    auto key = platform::load_rsa_public_key(pem);
    if (!key) return invalid("InvalidKeyFormat");

    // 2. Split at the last two dots; the header must name RS256.
    auto last = jwt.rfind('.');
    if (last == std::string_view::npos || last == 0) return invalid("InvalidToken");
    auto second = jwt.rfind('.', last - 1);
    if (second == std::string_view::npos) return invalid("InvalidToken");
    std::string_view header_part = jwt.substr(0, second);
    std::string_view payload_part = jwt.substr(second + 1, last - second - 1);
    std::string_view signature_part = jwt.substr(last + 1);

    std::string header_json;
    if (auto e = decode_part(header_part, header_json)) return invalid(*e);
    if (auto e = check_header(header_json)) return invalid(*e);

    // 3. The signature over "header.payload".
    std::string signature;
    if (auto e = decode_part(signature_part, signature)) return invalid(*e);
    if (!platform::rs256_verifies(*key, jwt.substr(0, last), signature)) return AuthError::bad_signature();

    // 4. The claims record.
    std::string payload_json;
    if (auto e = decode_part(payload_part, payload_json)) return invalid(*e);
    auto parsed = sj::parse(payload_json, token_parse_options());
    if (!parsed.ok()) return invalid("JSON error: " + parsed.error().message());
    CorvellaClaims c;
    auto st = sj::read_object(parsed.value(), "struct CorvellaClaims",
                              {sj::field("sub", c.sub), sj::field("iss", c.iss), sj::field("aud", c.aud),
                               sj::field("exp", c.exp), sj::field("iat", c.iat),
                               sj::field("install_token", c.install_token), sj::field("nbf", c.nbf)});
    if (!st.ok()) return invalid("JSON error: " + st.error().message());

    // 5. Standard claims: expiry and not-before (both with leeway), issuer, audience.
    const std::uint64_t latest_start = now + kTokenLeewaySecs;
    if (now >= kTokenLeewaySecs && c.exp < now - kTokenLeewaySecs) return invalid("ExpiredSignature");
    if (c.nbf && *c.nbf > latest_start) return invalid("ImmatureSignature");
    if (c.iss != expected_issuer) return invalid("InvalidIssuer");
    if (c.aud != kTokenAudience) return invalid("InvalidAudience");

    // 7. Lifetime.
    std::uint64_t lifetime = c.iat > c.exp ? 0 : c.exp - c.iat;
    if (lifetime > kMaxTokenLifetimeSecs) return AuthError::lifetime_too_long(lifetime, kMaxTokenLifetimeSecs);
    // Nor issued in the future: a token dated ahead would stay good long after
    // it was made. With the lifetime rule this also keeps `exp` within the
    // longest lifetime counted from now (plus the leeway).
    if (c.iat > latest_start) return invalid("IssuedInTheFuture");

    // 8. The install token, exactly.
    if (c.install_token.size() != install_token.size() || c.install_token != install_token)
        return AuthError::install_token_mismatch();
    return c;
}

}  // namespace

TokenVerdict verify_install_token(std::string_view jwt, std::string_view public_key_pem,
                                  std::string_view install_token, std::string_view expected_issuer,
                                  std::uint64_t now_unix_secs) {
    return verify(jwt, public_key_pem, install_token, expected_issuer, now_unix_secs);
}

TokenVerdict verify_install_token(std::string_view jwt, std::string_view public_key_pem,
                                  std::string_view install_token, std::string_view expected_issuer) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return verify_install_token(jwt, public_key_pem, install_token, expected_issuer,
                                static_cast<std::uint64_t>(now.count()));
}

}  // namespace cvsb::transport
