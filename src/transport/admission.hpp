// Who may reach the portal server: the Host rule of every request (a loopback
// name, so a page that rebinds its own name to 127.0.0.1 is refused), the Origin
// rule of the upgrade (the portal origin exactly, or the one extra origin named
// by CVSB_EXTRA_ORIGIN, read anew at every upgrade) and the refusal replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transport/token.hpp"

namespace cvsb::transport {

struct OriginVerdict {
    bool admitted = false;
    std::string origin;   // the admitted Origin value
    std::optional<AuthError> refusal;  // MissingOrigin or OriginNotAllowed, when not admitted
};

// The rule itself. `origin_header` is the request's first Origin value (none when
// absent); `extra_origin` is CVSB_EXTRA_ORIGIN's raw value (none when unset).
OriginVerdict judge_origin(std::optional<std::string_view> origin_header, std::string_view portal_origin,
                           std::optional<std::string_view> extra_origin);

// CVSB_EXTRA_ORIGIN as the environment holds it now (never cached).
std::optional<std::string> read_extra_origin_env();

// The 403 reply of a refused upgrade: status line, empty line, the text.
std::string refusal_reply(std::string_view refusal_text);

// True when a Host value names 127.0.0.1, localhost or [::1] (letter case
// aside), with or without a port. No Host at all is no loopback name.
bool host_is_loopback(std::optional<std::string_view> host);

// The bare 403 of a request whose Host is not a loopback name.
std::string_view forbidden_reply();

// The 503 of an upgrade refused while too many connections await their Hello.
std::string_view busy_reply();

}  // namespace cvsb::transport
