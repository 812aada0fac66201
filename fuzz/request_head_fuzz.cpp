// The bytes a peer sends to the portal port. Their first 2048 bytes (the peeked
// head) are classified as discovery, preflight or upgrade and searched for the
// CORS Origin; the whole request, parsed as the upgrade parses it, gives the
// Origin that the admission rule judges (an "X-Extra-Origin" header stands in
// for CVSB_EXTRA_ORIGIN). A Host taken for loopback names 127.0.0.1, localhost or
// [::1], and what a peer sent reaches a log field capped. Only the exact portal origin or the
// trimmed extra origin is admitted, and the reply texts stay well formed.
#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "build_config.hpp"
#include "fuzz_support.hpp"
#include "transport/admission.hpp"
#include "transport/discovery.hpp"
#include "util/peer_text.hpp"
#include "util/utf8.hpp"

using namespace cvsb;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kHeadBytes = 2048;
const std::string kPortal = build::kDefaultPortalOrigin;

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The safety side of the Host rule, checked on its own terms: the name before
// any port is one of the loopback names.
void check_host(std::optional<std::string_view> host) {
    if (!transport::host_is_loopback(host)) return;
    std::string name(*host);
    const auto close = name.find(']');
    const auto colon = name.find(':', close == std::string::npos ? 0 : close);
    if (colon != std::string::npos) name.resize(colon);
    name = lower_ascii(name);
    CVSB_FUZZ_CHECK(name == "127.0.0.1" || name == "localhost" || name == "[::1]", std::string(*host));
}

void check_head(std::string_view bytes) {
    const std::string head = transport::decode_head(bytes.substr(0, std::min(bytes.size(), kHeadBytes)));
    CVSB_FUZZ_CHECK(util::utf8::is_valid(head), head);
    const auto kind = transport::classify_request_head(head);
    const bool upgrade = lower_ascii(head).find("upgrade: websocket") != std::string::npos;
    if (kind == transport::HeadKind::Discovery)
        CVSB_FUZZ_CHECK(head.starts_with("GET /version") && !upgrade, head);
    if (kind == transport::HeadKind::Preflight)
        CVSB_FUZZ_CHECK(head.starts_with("OPTIONS /version") && !upgrade, head);
    if (kind == transport::HeadKind::Upgrade)
        CVSB_FUZZ_CHECK(upgrade || !(head.starts_with("GET /version") || head.starts_with("OPTIONS /version")), head);

    check_host(transport::head_host(head));
    const auto shown = util::peer_text(bytes);
    CVSB_FUZZ_CHECK(shown.size() <= util::kPeerTextBytes + 32, shown);
    if (util::utf8::is_valid(bytes)) CVSB_FUZZ_CHECK(util::utf8::is_valid(shown), shown);

    const bool cors = transport::head_origin_is_portal(head, kPortal);
    const auto reply = transport::build_discovery_reply(kind == transport::HeadKind::Preflight, cors, kPortal, "{}");
    CVSB_FUZZ_CHECK((reply.find("Access-Control-Allow-Origin: " + kPortal + "\r\n") != std::string::npos) == cors,
                    head);
    const auto redacted = transport::redact_paths(head);
    CVSB_FUZZ_CHECK(redacted.size() <= 200 && util::utf8::is_valid(redacted), redacted);
}

void check_admission(std::string_view bytes) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(8192);
    parser.body_limit(65536);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (!parser.is_header_done()) return;
    const auto& req = parser.get();
    if (auto it = req.find(http::field::host); it != req.end()) check_host(std::string_view(it->value()));
    std::optional<std::string_view> origin;
    if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string_view(it->value());

    // CVSB_EXTRA_ORIGIN: unset, a usual value, the Origin itself padded, and (so the
    // fuzzer controls it too) the value of an "X-Extra-Origin" header.
    std::vector<std::optional<std::string>> extras = {std::nullopt, std::string(" http://localhost:5173 \n")};
    if (origin) extras.push_back("\t" + std::string(*origin) + "\r\n");
    if (auto it = req.find("X-Extra-Origin"); it != req.end()) extras.push_back(std::string(it->value()));
    for (const auto& extra : extras) {
        auto verdict = transport::judge_origin(origin, kPortal, extra ? std::optional<std::string_view>(*extra)
                                                                      : std::nullopt);
        if (verdict.admitted) {
            CVSB_FUZZ_CHECK(origin && verdict.origin == *origin, verdict.origin);
            const bool is_extra = extra && util::utf8::trim_white_space(*extra) == *origin && !origin->empty();
            CVSB_FUZZ_CHECK(*origin == kPortal || is_extra, verdict.origin);
            CVSB_FUZZ_CHECK(!verdict.refusal, verdict.origin);
        } else {
            CVSB_FUZZ_CHECK(verdict.refusal.has_value(), std::string(origin.value_or("")));
            const auto text = verdict.refusal->text();
            CVSB_FUZZ_CHECK(transport::refusal_reply(text) == "HTTP/1.1 403 Forbidden\r\n\r\n" + text, text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = fuzz::as_text(data, size);
    check_head(bytes);
    check_admission(bytes);
    return 0;
}
