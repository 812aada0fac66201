// Text that a network peer chose, made fit for a log record or a close reason:
// anything shaped like a JSON Web Token is replaced, so a portal token never
// reaches the log, and a long text is cut, so one message cannot flood it.
//
//   redact_tokens("jwt eyJhbGciOi...x.eyJzdWIi...y.c2ln")  -> "jwt [redacted]"
//   cap_text(std::string(2000, 'a'), 512)                  -> 512 bytes + "… (2000 bytes)"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cvsb::util {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::size_t kPeerTextBytes = 512;

// Replaces every three base64url segments joined by two dots whose first segment
// is a JSON object's encoding (it decodes to "{", perhaps after a few blanks; at
// least 10 characters; whatever is glued before it stays) and whose second is not empty with
// "[redacted]". Host names and version numbers stay.
std::string redact_tokens(std::string_view text);

// At most `max_bytes` of `text` (cut on a UTF-8 character boundary), followed
// by "… (N bytes)" with the full length when anything was cut.
std::string cap_text(std::string_view text, std::size_t max_bytes);

// Both, redaction first: the form of every peer-supplied log field.
std::string peer_text(std::string_view text, std::size_t max_bytes = kPeerTextBytes);

}  // namespace cvsb::util
