#include "util/peer_text.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace cvsb::util {

namespace {

bool is_base64url(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Where a token's header starts inside a segment: a JSON object's encoding
// ("{" then a quote, a blank or a line end) of at least 10 characters.
std::optional<std::size_t> header_start(std::string_view segment) {
    for (std::size_t at = 0; at + 10 <= segment.size(); ++at) {
        if (segment[at] == 'e' && (segment[at + 1] == 'y' || segment[at + 1] == 'w')) return at;
    }
    return std::nullopt;
}

// One run of base64url characters and dots. A token may be glued to what the
// peer put before it; the signature may be empty, the payload may not.
std::string redact_run(std::string_view run) {
    std::vector<std::string_view> segments;
    for (std::size_t from = 0;;) {
        auto dot = run.find('.', from);
        segments.push_back(run.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    std::string out;
    for (std::size_t k = 0; k < segments.size();) {
        if (k > 0) out += '.';
        if (k + 2 < segments.size() && !segments[k + 1].empty()) {
            if (auto at = header_start(segments[k])) {
                out += segments[k].substr(0, *at);
                out += kRedacted;
                k += 3;
                continue;
            }
        }
        out += segments[k];
        ++k;
    }
    return out;
}

}  // namespace

std::string redact_tokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_base64url(text[i]) && text[i] != '.') {
            out += text[i++];
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && (is_base64url(text[j]) || text[j] == '.')) ++j;
        out += redact_run(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string cap_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::string out(utf8::cut(text, max_bytes));
    out += fmt::format("… ({} bytes)", text.size());
    return out;
}

std::string peer_text(std::string_view text, std::size_t max_bytes) {
    return cap_text(redact_tokens(text), max_bytes);
}

}  // namespace cvsb::util
