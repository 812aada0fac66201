// Who may open the portal WebSocket: the Origin rule of the upgrade (the portal
// origin exactly, or the one extra origin named by CVSB_EXTRA_ORIGIN, read anew at
// every upgrade) and the texts of a refusal.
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

}  // namespace cvsb::transport
