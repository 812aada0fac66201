// The portal's discovery endpoint (`GET /version` and its CORS preflight
// `OPTIONS /version`): recognising the request from its peeked head, the reply
// texts, the JSON body and the masking of folder paths in the log error it shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/logfile.hpp"

namespace cvsb::transport {

// The peeked bytes as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string decode_head(std::string_view bytes);

enum class HeadKind : std::uint8_t { Upgrade, Discovery, Preflight };

// What a peeked request head asks for. Anything that is not a discovery request
// (an empty head, other requests, bytes that are not HTTP) is taken as an upgrade.
HeadKind classify_request_head(std::string_view head);

// True when the head's first "origin: " line (any letter case in the name, one
// space after the colon) holds the portal origin (origin_value_is_portal).
bool head_origin_is_portal(std::string_view head, std::string_view portal_origin);

// An Origin value that names the portal: equal to it without regard to ASCII
// case after trimming white space.
bool origin_value_is_portal(std::string_view value, std::string_view portal_origin);

// The value of the head's first Host line (name in any letter case, white space
// around the value trimmed), or none.
std::optional<std::string_view> head_host(std::string_view head);

// The whole reply: status line, headers, blank line and (for GET) the body.
std::string build_discovery_reply(bool preflight, bool cors, std::string_view portal_origin, std::string_view body);

// The compact JSON body of `GET /version`. Falls back to the legacy body (without
// `pid` and `log`) when the full one cannot be built.
std::string build_version_body(std::size_t n_channels, std::size_t n_channels_live, const logging::LogHandle& log,
                               std::uint16_t port);
std::string build_legacy_version_body(std::size_t n_channels, std::size_t n_channels_live, std::uint16_t port);

// Replaces the folder part of every absolute path (Windows drive and UNC paths,
// slash paths after white space, a bracket or a quote, home folders anywhere) with
// "<path>", keeping the last component; cuts the result to 200 bytes on a
// character boundary.
std::string redact_paths(std::string_view text);

}  // namespace cvsb::transport
