// Portal token check: verify_install_token decides whether a Hello's signed
// token admits the connection (RS256 over the portal's RSA public key, issuer,
// audience "corvella-sonobridge", expiry with 30 s leeway, lifetime at most
// 600 s, no `nbf` or `iat` later than now plus the leeway, which with the
// lifetime keeps `exp` within 630 s from now, and the install_token claim equal
// to ours byte for byte). Pure: no state, no logging, no I/O. AuthError holds
// every reason a WebSocket peer is refused (also the Origin refusals of the
// upgrade); text() is the one form of it used for the 403 body, the close
// reason and the log field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace cvsb::transport {

inline constexpr std::string_view kTokenAudience = "corvella-sonobridge";
inline constexpr std::uint64_t kTokenLeewaySecs = 30;
inline constexpr std::uint64_t kMaxTokenLifetimeSecs = 600;

struct CorvellaClaims {
    std::string sub;
    std::string iss;
    std::string aud;
    std::uint64_t exp = 0;
    std::uint64_t iat = 0;
    std::string install_token;
    std::optional<std::uint64_t> nbf;  // not before; optional
};

struct AuthError {
    enum class Kind : std::uint8_t {
        MissingOrigin,
        OriginNotAllowed,
        InvalidJwt,
        BadSignature,
        LifetimeTooLong,
        InstallTokenMismatch,
    };
    Kind kind = Kind::InvalidJwt;
    std::string detail;         // OriginNotAllowed: the origin; InvalidJwt: the verifier's text
    std::uint64_t lifetime = 0;  // LifetimeTooLong
    std::uint64_t maximum = 0;   // LifetimeTooLong

    static AuthError missing_origin() { return {Kind::MissingOrigin, {}, 0, 0}; }
    static AuthError origin_not_allowed(std::string origin) { return {Kind::OriginNotAllowed, std::move(origin), 0, 0}; }
    static AuthError invalid_jwt(std::string why) { return {Kind::InvalidJwt, std::move(why), 0, 0}; }
    static AuthError bad_signature() { return {Kind::BadSignature, {}, 0, 0}; }
    static AuthError lifetime_too_long(std::uint64_t secs, std::uint64_t max) {
        return {Kind::LifetimeTooLong, {}, secs, max};
    }
    static AuthError install_token_mismatch() { return {Kind::InstallTokenMismatch, {}, 0, 0}; }

    // "missing Origin header", "origin {} not in allowlist", "invalid JWT: {}",
    // "JWT signature verification failed", "JWT lifetime {}s exceeds maximum
    // allowed {}s", "JWT install_token does not match helper's bundled install_token".
    std::string text() const;
};

using TokenVerdict = std::variant<CorvellaClaims, AuthError>;

// The check at `now_unix_secs` (whole seconds since 1970-01-01 UTC).
TokenVerdict verify_install_token(std::string_view jwt, std::string_view public_key_pem,
                                  std::string_view install_token, std::string_view expected_issuer,
                                  std::uint64_t now_unix_secs);
// The same at the system clock's current time.
TokenVerdict verify_install_token(std::string_view jwt, std::string_view public_key_pem,
                                  std::string_view install_token, std::string_view expected_issuer);

}  // namespace cvsb::transport
