/*
 * Admits requests to the portal server: host_is_loopback checks the Host, judge_origin checks the
 * upgrade's Origin against the portal origin or an extra origin, and the rest build the refusal
 * replies.
 */
#include "transport/admission.hpp"

#include <cstdlib>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace cvsb::transport {

namespace {

// Printable ASCII plus tab is accepted; any other control byte, or any byte above 0x7E, makes the
// Origin count as missing.
bool is_plain_text(std::string_view v) {
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

}  // namespace

OriginVerdict judge_origin(std::optional<std::string_view> origin_header, std::string_view portal_origin,
                           std::optional<std::string_view> extra_origin) {
    OriginVerdict v;
    if (!origin_header || !is_plain_text(*origin_header)) {
        v.refusal = AuthError::missing_origin();
        return v;
    }
    std::string_view origin = *origin_header;
    // The portal origin must match byte for byte, with no trimming or case folding.
    bool admitted = origin == portal_origin;
    // An extra origin that is not valid UTF-8 is ignored; a valid one is trimmed, and one trimmed
    // to nothing admits nothing.
    if (!admitted && extra_origin && util::utf8::is_valid(*extra_origin)) {
        std::string_view extra = util::utf8::trim_white_space(*extra_origin);
        admitted = !extra.empty() && extra == origin;
    }
    if (admitted) {
        v.admitted = true;
        v.origin = std::string(origin);
    } else {
        v.refusal = AuthError::origin_not_allowed(std::string(origin));
    }
    return v;
}

std::optional<std::string> read_extra_origin_env() {
    const char* v = std::getenv("CVSB_EXTRA_ORIGIN");
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string refusal_reply(std::string_view refusal_text) {
    return "HTTP/1.1 403 Forbidden\r\n\r\n" + std::string(refusal_text);
}

bool host_is_loopback(std::optional<std::string_view> host) {
    if (!host) return false;
    std::string_view name = *host;
    std::string_view port;
    // Example: "[::1]:8080" splits into "[::1]" and ":8080"; an opening bracket with no closing
    // one is refused.
    if (name.starts_with('[')) {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        port = name.substr(close + 1);
        name = name.substr(0, close + 1);
    } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
        port = name.substr(colon);
        name = name.substr(0, colon);
    }
    if (!port.empty()) {
        // A port must be a colon and at least one digit, so "localhost:" and "localhost:80a" are
        // refused.
        if (port.size() < 2 || port.front() != ':') return false;
        for (char c : port.substr(1))
            if (c < '0' || c > '9') return false;
    }
    const std::string lower = util::ascii_lower(name);
    return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

std::string_view forbidden_reply() { return "HTTP/1.1 403 Forbidden\r\n\r\n"; }

std::string_view busy_reply() { return "HTTP/1.1 503 Service Unavailable\r\n\r\ntoo many connections awaiting hello"; }

}  // namespace cvsb::transport
