#include "util/peer_text.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace cvsb::util {

namespace {

bool is_base64url(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '-' ? 62 : 63;
}

// True when the base64url text decodes to the start of a JSON object: "{" after
// at most a few bytes of JSON white space (a token check accepts a header with
// leading blanks, so "ey"/"ew" alone would miss one).
bool decodes_to_object(std::string_view text) {
    constexpr int kMaxLeadingBlanks = 16;
    std::uint32_t acc = 0;
    int bits = 0;
    int blanks = 0;
    for (char c : text) {
        acc = (acc << 6) | static_cast<std::uint32_t>(base64url_value(c));
        bits += 6;
        if (bits < 8) continue;
        bits -= 8;
        const auto byte = static_cast<unsigned char>(acc >> bits);
        acc &= (1u << bits) - 1;
        if (byte == '{') return true;
        if ((byte != ' ' && byte != '\t' && byte != '\n' && byte != '\r') || ++blanks > kMaxLeadingBlanks) return false;
    }
    return false;
}

// Where a token's header starts inside a segment: the encoding of a JSON object
// of at least 10 characters.
std::optional<std::size_t> header_start(std::string_view segment) {
    for (std::size_t at = 0; at + 10 <= segment.size(); ++at) {
        if (decodes_to_object(segment.substr(at))) return at;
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
