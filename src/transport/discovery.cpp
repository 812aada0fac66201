#include "transport/discovery.hpp"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "log/logging.hpp"
#include "platform/process.hpp"
#include "transport/log_targets.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace cvsb::transport {

namespace {

constexpr std::size_t kMaxRedacted = 200;

bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// The twelve characters that end a slash path (and cannot follow its first slash).
constexpr std::string_view kSlashStop = "\t\n\f\r \"*:<>?|";
// What ends a drive or UNC path; spaces and tabs stay inside it.
constexpr std::string_view kDriveStop = "\n\r\"*:<>?|";
// Characters after which a slash starts a path.
constexpr std::string_view kSlashLead = "\t\n\f\r [(\"'";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the absolute path that starts at `i`, or 0.
std::size_t path_at(std::string_view t, std::size_t i) {
    const std::size_t n = t.size();
    auto end_from = [&](std::size_t from, std::string_view stops) {
        std::size_t j = from;
        while (j < n && !is_one_of(t[j], stops)) ++j;
        return j - i;
    };
    // Drive path: letter, colon, separator not followed by a slash.
    if (i + 2 < n && is_ascii_letter(t[i]) && t[i + 1] == ':' && (t[i + 2] == '\\' || t[i + 2] == '/')) {
        if (i + 3 >= n || t[i + 3] != '/') return end_from(i + 2, kDriveStop);
    }
    // UNC path.
    if (i + 1 < n && t[i] == '\\' && t[i + 1] == '\\') return end_from(i + 2, kDriveStop);
    if (t[i] == '/') {
        bool lead = i == 0 || is_one_of(t[i - 1], kSlashLead);
        // A home folder is private wherever it shows up.
        bool home = t.substr(i).starts_with("/home/") || t.substr(i).starts_with("/root/");
        if ((lead || home) && i + 1 < n && !is_one_of(t[i + 1], kSlashStop)) return end_from(i + 1, kSlashStop);
    }
    return 0;
}

}  // namespace

std::string decode_head(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) util::utf8::append(out, util::utf8::next(bytes, i));
    return out;
}

HeadKind classify_request_head(std::string_view head) {
    if (util::ascii_lower(head).find("upgrade: websocket") != std::string::npos) return HeadKind::Upgrade;
    if (head.starts_with("GET /version")) return HeadKind::Discovery;
    if (head.starts_with("OPTIONS /version")) return HeadKind::Preflight;
    return HeadKind::Upgrade;
}

namespace {

// The rest of the head's first line that begins with `lower_prefix` (compared
// without regard to ASCII case), or none. A CR before the LF is no part of a line.
std::optional<std::string_view> first_line_after(std::string_view head, std::string_view lower_prefix) {
    std::string_view rest = head;
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= lower_prefix.size() && util::ascii_lower(line.substr(0, lower_prefix.size())) == lower_prefix)
            return line.substr(lower_prefix.size());
    }
    return std::nullopt;
}

}  // namespace

bool head_origin_is_portal(std::string_view head, std::string_view portal_origin) {
    auto value = first_line_after(head, "origin: ");
    return value && origin_value_is_portal(*value, portal_origin);
}

bool origin_value_is_portal(std::string_view value, std::string_view portal_origin) {
    const std::string text = decode_head(value);
    return util::equal_ignoring_ascii_case(util::utf8::trim_white_space(text), portal_origin);
}

std::optional<std::string_view> head_host(std::string_view head) {
    auto value = first_line_after(head, "host:");
    if (!value) return std::nullopt;
    while (!value->empty() && (value->front() == ' ' || value->front() == '\t')) value->remove_prefix(1);
    while (!value->empty() && (value->back() == ' ' || value->back() == '\t')) value->remove_suffix(1);
    return value;
}

std::string build_discovery_reply(bool preflight, bool cors, std::string_view portal_origin, std::string_view body) {
    std::string r = preflight ? "HTTP/1.1 204 No Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (cors) r += fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", portal_origin);
    if (preflight) {
        r += "Access-Control-Allow-Methods: GET\r\n"
             "Access-Control-Allow-Headers: content-type\r\n"
             "Access-Control-Allow-Private-Network: true\r\n"
             "Access-Control-Max-Age: 600\r\n"
             "Connection: close\r\n\r\n";
        return r;
    }
    r += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    r += body;
    return r;
}

std::string build_legacy_version_body(std::size_t n_channels, std::size_t n_channels_live, std::uint16_t port) {
    return fmt::format(R"({{"name":"corvella-sonobridge","version":"{}","n_channels":{},"n_channels_live":{},"port":{}}})",
                       build::kVersion, n_channels, n_channels_live, port);
}

std::string build_version_body(std::size_t n_channels, std::size_t n_channels_live, const logging::LogHandle& log,
                               std::uint16_t port) {
    try {
        const logging::LogStatus st = log_status(log);
        nlohmann::ordered_json log_obj = nlohmann::ordered_json::object();
        log_obj["active"] = st.reported ? nlohmann::ordered_json(st.active) : nlohmann::ordered_json(nullptr);
        log_obj["dropped_records"] = st.dropped_records;
        // A file that is open but takes no writes (a full disk) is as much an error
        // as one that cannot be opened.
        log_obj["error"] = st.error() ? nlohmann::ordered_json(redact_paths(*st.error())) : nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        body["name"] = "corvella-sonobridge";
        body["version"] = build::kVersion;
        body["n_channels"] = n_channels;
        body["n_channels_live"] = n_channels_live;
        body["port"] = port;
        body["pid"] = platform::current_pid();
        body["log"] = std::move(log_obj);
        // Invalid UTF-8 in an OS error text must not cost the full body.
        return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        logging::warn(kServerTarget,
                      "/version body build panicked - serving the legacy payload; the helper stays discoverable");
        return build_legacy_version_body(n_channels, n_channels_live, port);
    }
}

std::string redact_paths(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = path_at(text, i);
        if (len == 0) {
            out += text[i++];
            continue;
        }
        std::string_view path = text.substr(i, len);
        std::size_t sep = path.find_last_of("/\\");
        out += "<path>";
        out += path.substr(sep);
        i += len;
    }
    return std::string(util::utf8::cut(out, kMaxRedacted));
}

}  // namespace cvsb::transport
