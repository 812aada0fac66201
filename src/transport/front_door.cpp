#include "transport/front_door.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "log/logging.hpp"
#include "platform/tcp.hpp"
#include "transport/admission.hpp"
#include "transport/discovery.hpp"
#include "transport/log_targets.hpp"
#include "util/async_wait.hpp"
#include "util/peer_text.hpp"

namespace cvsb::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kHeadBytes = 2048;
constexpr std::size_t kMaxMessageBytes = 262144;
constexpr std::size_t kWriteBufferBytes = 131072;
// Looking again at a head that is not whole yet: the first pause, and the longest
// (each pause is four times the one before). What has arrived within the head
// budget is what a discovery request is taken for; an upgrade must be whole by
// the end of it (counted from its first byte, as a real client sends its
// request at once).
constexpr auto kFirstLook = 10ms;
constexpr auto kLongestPause = 2000ms;
constexpr auto kHeadBudget = 500ms;
constexpr std::string_view kEvicted = "dropped for a newer connection: too many unfinished requests";
// After a reply and the half-close, how long what the client still sends is read
// and discarded, so closing does not reset the connection before the reply is read.
constexpr auto kLingerDrain = 200ms;

using util::use_tuple;

using Request = http::request<http::string_body>;

// The request head as read so far (taken off the socket: the end of the stream
// or a reset shows only behind the last byte taken).
struct Head {
    std::array<char, kHeadBytes> bytes{};
    std::size_t n = 0;
    bool peer_gone = false;  // the end of the stream (or a failure) before any byte
    bool ended = false;      // the peer sends no more (closed its side or reset): the head is what came
    std::chrono::steady_clock::time_point due{};  // the first byte's time plus the head budget
};

bool head_is_whole(const Head& head) {
    return head.n == head.bytes.size() ||
           std::string_view(head.bytes.data(), head.n).find("\r\n\r\n") != std::string_view::npos;
}

// The socket's seat among those the front door holds, from the task's start
// until its request is answered or refused, or the upgrade hands the socket
// to the connection; given back on every way out.
class SeatHold {
public:
    SeatHold(FrontDoor& door, tcp::socket& sock)
        : seats_(door.seats), seat_(seats_->take(sock.get_executor())) {
        seat_->hold(sock);
    }
    SeatHold(const SeatHold&) = delete;
    SeatHold& operator=(const SeatHold&) = delete;
    ~SeatHold() { leave(); }

    // The socket has moved: an eviction closes it there.
    void follow(tcp::socket& sock) {
        if (seat_) seat_->hold(sock);
    }
    bool evicted() const { return seat_ && seat_->evicted(); }
    void heard() {
        if (seat_) seats_->heard(*seat_);
    }
    void leave() {
        if (!seat_) return;
        seat_->let_go();
        seats_->leave(*seat_);
        seat_.reset();
    }

private:
    std::shared_ptr<DoorSeats> seats_;
    std::shared_ptr<DoorSeats::Seat> seat_;
};

// One look: takes what the peer has sent since, and whether it sends any more.
void look_now(tcp::socket& sock, Head& head) {
    const auto taken = platform::take_waiting(sock.native_handle(), head.bytes.data() + head.n, head.bytes.size() - head.n);
    head.n += taken.n;
    head.ended = taken.ended;
}

// Looks again at a head that is not whole yet, after pauses growing from
// `pause`, until it is whole, the peer sends no more, or the next look would
// come after `until` (with `to_the_end`, the last look comes at `until`). The
// rest of a request split in transit is there within a look or two; a peer
// that trickles its head costs a handful of looks, not a wake-up per byte (an
// overlapped read per byte is what a flood of such peers makes costly). The
// caller's time limit ends the looking.
asio::awaitable<std::chrono::milliseconds> look_again(tcp::socket& sock, Head& head,
                                                       std::chrono::milliseconds pause,
                                                       std::chrono::steady_clock::time_point until,
                                                       bool to_the_end = false) {
    asio::steady_timer timer(sock.get_executor());
    while (!head_is_whole(head) && !head.ended) {
        auto wait = std::chrono::steady_clock::duration(pause);
        const auto now = std::chrono::steady_clock::now();
        if (now + wait > until) {
            if (!to_the_end || now >= until) break;
            wait = until - now;
        }
        timer.expires_after(wait);
        auto [timer_ec] = co_await timer.async_wait(use_tuple);
        if (timer_ec || !sock.is_open()) break;
        look_now(sock, head);
        pause = std::min(pause * 4, std::chrono::milliseconds(kLongestPause));
    }
    co_return pause;
}

// Reads the request head: waits for the first bytes, then looks again while the
// head is not whole, for at most the head budget. A peer that sent its bytes
// and left at once (a flood's way) is seen at the first look.
asio::awaitable<Head> read_request_head(tcp::socket& sock, SeatHold& seat, std::chrono::milliseconds& next_pause) {
    Head head;
    auto [ec, k] = co_await sock.async_read_some(asio::buffer(head.bytes), use_tuple);
    if (ec || k == 0) {
        head.peer_gone = true;
        co_return head;
    }
    seat.heard();
    head.n = k;
    head.due = std::chrono::steady_clock::now() + kHeadBudget;
    look_now(sock, head);
    next_pause = co_await look_again(sock, head, kFirstLook, head.due);
    co_return head;
}

// Reads and discards what the peer still sends, until it closes or the time is up.
asio::awaitable<void> drain_briefly(tcp::socket& sock, std::chrono::milliseconds budget) {
    asio::steady_timer timer(co_await asio::this_coro::executor, budget);
    std::array<char, 4096> junk;
    for (;;) {
        auto r = co_await (sock.async_read_some(asio::buffer(junk), use_tuple) || timer.async_wait(use_tuple));
        if (r.index() == 1 || std::get<0>(std::get<0>(r))) break;
    }
}

// Writes a whole reply, half-closes and lets the peer read it before the socket
// closes.
asio::awaitable<void> reply_and_close(tcp::socket& sock, std::string_view reply) {
    co_await asio::async_write(sock, asio::buffer(reply), use_tuple);
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    co_await drain_briefly(sock, kLingerDrain);
}

std::size_t count_live_slots(const capture::SharedSlotStatuses& slots) {
    if (!slots) return 0;
    std::size_t live = 0;
    for (const auto& s : *slots)
        if (s && s->state.load(std::memory_order_relaxed) != capture::kSlotAbsent) ++live;
    return live;
}

// Every record below is one a peer causes at will: each kind goes through the
// server's per-minute budget.
void host_refused(PeerLog& log, std::optional<std::string_view> host, bool upgrade) {
    log.write(PeerRecord::Refused, [&] {
        logging::warn(kServerTarget, "request refused: Host is not a loopback name",
                      {logging::display("host", host ? util::peer_text(*host) : std::string("(none)"))});
        if (upgrade)
            logging::warn(kServerTarget, "ws upgrade failed", {logging::display("error", "HTTP error: 403 Forbidden")});
    });
}

void upgrade_failed(PeerLog& log, std::string_view error) {
    log.write(PeerRecord::UpgradeFailed,
              [&] { logging::warn(kServerTarget, "ws upgrade failed", {logging::display("error", error)}); });
}

// The discovery reply, for a request already recognised (from its head or parsed).
asio::awaitable<void> serve_version_discovery(tcp::socket& sock, bool preflight, bool cors, const FrontDoor& door) {
    const auto& cfg = door.config;
    std::string body;
    if (!preflight) {
        const std::size_t n_channels = cfg.channel_identities ? cfg.channel_identities->size() : 0;
        body = build_version_body(n_channels, count_live_slots(cfg.slot_statuses), cfg.log, door.port);
    }
    const std::string reply = build_discovery_reply(preflight, cors, cfg.portal_origin, body);
    co_await reply_and_close(sock, reply);
    door.peer_log->write(PeerRecord::Discovery, [&] {
        logging::debug(kServerTarget, "served /version discovery request", {logging::flag("preflight", preflight)});
    });
}

// The checks the WebSocket library makes before it would answer an upgrade
// itself; a request that fails one gets no reply at all.
std::optional<boost::system::error_code> invalid_upgrade(const Request& req) {
    using websocket::error;
    if (req.version() != 11) return error::bad_http_version;
    if (req.method() != http::verb::get) return error::bad_method;
    if (!http::token_list(req[http::field::connection]).exists("upgrade")) return error::no_connection_upgrade;
    if (!http::token_list(req[http::field::upgrade]).exists("websocket")) return error::no_upgrade_websocket;
    auto key = req[http::field::sec_websocket_key];
    if (key.empty()) return error::no_sec_key;
    if (key.size() > 24) return error::bad_sec_key;
    auto version = req[http::field::sec_websocket_version];
    if (version.empty()) return error::no_sec_version;
    if (version != "13") return error::bad_sec_version;
    return std::nullopt;
}

// A parsed request that is the discovery request after all (it came too late,
// or too slowly, to be recognised from its head).
std::optional<bool> late_discovery(const Request& req) {
    if (http::token_list(req[http::field::upgrade]).exists("websocket")) return std::nullopt;
    if (!std::string_view(req.target()).starts_with("/version")) return std::nullopt;
    if (req.method() == http::verb::get) return false;
    if (req.method() == http::verb::options) return true;
    return std::nullopt;
}

std::optional<std::string_view> field_of(const Request& req, http::field f) {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value());
}

// The Origin rule applied to the request's first Origin header.
OriginVerdict check_origin(PeerLog& log, const Request& req, std::string_view portal_origin) {
    std::optional<std::string_view> origin = field_of(req, http::field::origin);
    std::optional<std::string> extra;
    if (!origin || *origin != portal_origin) extra = read_extra_origin_env();
    auto verdict = judge_origin(origin, portal_origin, extra ? std::optional<std::string_view>(*extra) : std::nullopt);
    if (!verdict.admitted) {
        log.write(PeerRecord::Refused, [&] {
            logging::warn(kServerTarget, "origin rejected at handshake",
                          {logging::display("error", util::peer_text(verdict.refusal->text()))});
            logging::warn(kServerTarget, "ws upgrade failed", {logging::display("error", "HTTP error: 403 Forbidden")});
        });
    }
    return verdict;
}

void log_refused_busy(PeerLog& log) {
    log.write(PeerRecord::Busy, [] {
        logging::warn(kServerTarget, "ws upgrade refused: too many connections awaiting hello",
                      {logging::num("limit", kMaxAwaitingHello)});
    });
}

// What the peer asked for: a discovery request recognised from its head, or the
// request parsed (everything else), or why there is none.
struct Asked {
    bool peer_gone = false;
    std::optional<HeadKind> discovery;  // Discovery or Preflight
    std::string head_text;
    beast::flat_buffer buffer;
    Request req;
    boost::system::error_code error;
};

// Closes the socket once the time is up, unless cancelled first. Closing ends a
// pending read for sure, where a cancellation can be lost (a read that
// completes with data the moment it is cancelled, which the request reader then
// follows with the next read).
asio::awaitable<void> close_when_due(tcp::socket& sock, asio::steady_timer& timer) {
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    boost::system::error_code ignored;
    sock.close(ignored);
}

asio::awaitable<Asked> read_request(tcp::socket& sock, SeatHold& seat) {
    Asked asked;
    std::chrono::milliseconds next_pause = kFirstLook;
    Head head = co_await read_request_head(sock, seat, next_pause);
    if (head.peer_gone) {
        asked.peer_gone = true;
        co_return asked;
    }
    asked.head_text = decode_head(std::string_view(head.bytes.data(), head.n));
    const HeadKind kind = classify_request_head(asked.head_text);
    if (kind != HeadKind::Upgrade) {
        asked.discovery = kind;
        co_return asked;
    }
    // An upgrade (or anything else) still coming in pieces is looked at until it
    // is whole, so the reader below takes it in one read, but no longer than the
    // head budget: a head unfinished by then is never read.
    co_await look_again(sock, head, next_pause, head.due, true);
    if (!head_is_whole(head) && !head.ended) {
        asked.error = beast::error::timeout;
        co_return asked;
    }
    // The parser starts from the head read so far. A peer that has left fails the
    // read at once (the end of the stream, or the reset, behind its bytes). The
    // rest of a head longer than the look's buffer has the same budget.
    asio::buffer_copy(asked.buffer.prepare(head.n), asio::buffer(head.bytes.data(), head.n));
    asked.buffer.commit(head.n);
    asio::steady_timer due(sock.get_executor(), head.due);
    auto read = co_await (http::async_read(sock, asked.buffer, asked.req, use_tuple) || close_when_due(sock, due));
    asked.error = read.index() == 0 ? std::get<0>(std::get<0>(read)) : beast::error::timeout;
    co_return asked;
}

void closed_before_request(FrontDoor& door) {
    door.peer_log->write(PeerRecord::ClosedEarly,
                         [] { logging::debug(kServerTarget, "peer closed before sending a request"); });
}

asio::awaitable<void> upgrade(tcp::socket sock, Request req, std::shared_ptr<FrontDoor> door, SeatHold& seat) {
    const auto& cfg = door->config;
    beast::tcp_stream stream(std::move(sock));
    seat.follow(stream.socket());
    const auto host = field_of(req, http::field::host);
    if (auto preflight = late_discovery(req)) {
        if (!host_is_loopback(host)) {
            host_refused(*door->peer_log, host, false);
            co_await reply_and_close(stream.socket(), forbidden_reply());
            co_return;
        }
        const auto origin = field_of(req, http::field::origin);
        const bool cors = origin && origin_value_is_portal(*origin, cfg.portal_origin);
        co_await serve_version_discovery(stream.socket(), *preflight, cors, *door);
        co_return;
    }
    if (auto bad = invalid_upgrade(req)) {
        upgrade_failed(*door->peer_log, bad->message());
        co_return;
    }
    if (!host_is_loopback(host)) {
        host_refused(*door->peer_log, host, true);
        co_await reply_and_close(stream.socket(), forbidden_reply());
        co_return;
    }
    OriginVerdict verdict = check_origin(*door->peer_log, req, cfg.portal_origin);
    if (!verdict.admitted) {
        const std::string refusal = refusal_reply(verdict.refusal->text());
        co_await reply_and_close(stream.socket(), refusal);
        co_return;
    }
    auto place = AwaitingHelloPlace::take(door->awaiting_hello, kMaxAwaitingHello);
    if (!place) {
        log_refused_busy(*door->peer_log);
        co_await reply_and_close(stream.socket(), busy_reply());
        co_return;
    }

    seat.leave();  // the connection's own limits (awaiting Hello) take over
    WsStream ws(std::move(stream));
    apply_connection_settings(ws, cfg.handshake_time_limit);
    auto [accept_ec] = co_await ws.async_accept(req, use_tuple);
    if (accept_ec) {
        upgrade_failed(*door->peer_log, accept_ec.message());
        co_return;
    }

    auto [eviction_tx, eviction_rx] = util::make_watch<bool>(false);
    ConnectionContext ctx{
        std::move(ws),
        cfg.jwt_public_key_pem,
        cfg.install_token,
        verdict.origin.empty() ? std::string("unknown") : verdict.origin,
        cfg.channel_identities,
        door->pipeline,
        std::move(eviction_rx),
        cfg.mic_selection,
        cfg.mic_labels,
        cfg.slot_statuses,
        cfg.open_failures,
        cfg.portal_issuer,
        StreamClaim{door->owner_slot, std::move(eviction_tx)},
        std::move(*place),
        cfg.hello_time_limit,
        door->peer_log,
    };
    (void)co_await run_connection_task(std::move(ctx));  // its end is logged already
}

}  // namespace

std::shared_ptr<DoorSeats::Seat> DoorSeats::take(asio::any_io_executor strand) {
    auto seat = std::make_shared<Seat>();
    seat->strand_ = std::move(strand);
    std::vector<std::shared_ptr<Seat>> evicted;
    held_.update([&](Held& h) {
        while (h.size() > 0 && h.size() >= limit_) {
            auto& from = h.silent.empty() ? h.heard : h.silent;
            evicted.push_back(std::move(from.begin()->second));
            from.erase(from.begin());
        }
        seat->id_ = h.next_id++;
        h.silent.emplace(seat->id_, seat);
    });
    // Each on its own strand, where its task uses its socket.
    for (auto& old : evicted) {
        asio::post(old->strand_, [old] {
            old->evicted_ = true;
            if (old->sock_) {
                boost::system::error_code ignored;
                old->sock_->close(ignored);
            }
        });
    }
    return seat;
}

void DoorSeats::heard(const Seat& seat) {
    held_.update([&](Held& h) {
        auto it = h.silent.find(seat.id_);
        if (it == h.silent.end()) return;  // evicted meanwhile
        h.heard.emplace(seat.id_, std::move(it->second));
        h.silent.erase(it);
    });
}

void DoorSeats::leave(const Seat& seat) {
    held_.update([&](Held& h) {
        h.silent.erase(seat.id_);
        h.heard.erase(seat.id_);
    });
}

std::size_t DoorSeats::held() const {
    return held_.read([](const Held& h) { return h.size(); });
}

std::size_t door_seat_limit(std::size_t wanted, std::optional<std::size_t> descriptor_limit) {
    if (!descriptor_limit) return wanted;
    return std::max<std::size_t>(1, std::min(wanted, *descriptor_limit / 2));
}

bool peer_left_before_accept(tcp::socket& sock, FrontDoor& door) {
    if (!platform::peer_gone(sock.native_handle())) return false;
    closed_before_request(door);  // the end of the stream, or a reset
    return true;
}

asio::awaitable<void> serve_accepted(tcp::socket sock, std::shared_ptr<FrontDoor> door) {
    SeatHold seat(*door, sock);
    // One time limit for the whole request, from the connection to its last byte.
    asio::steady_timer limit(sock.get_executor(), door->config.handshake_time_limit);
    auto read = co_await (read_request(sock, seat) || close_when_due(sock, limit));
    if (seat.evicted()) {
        upgrade_failed(*door->peer_log, kEvicted);
        co_return;
    }
    if (read.index() == 1) {
        upgrade_failed(*door->peer_log, beast::error_code(beast::error::timeout).message());
        co_return;
    }
    Asked asked = std::move(std::get<0>(read));
    if (asked.peer_gone) {
        closed_before_request(*door);
        co_return;
    }
    if (!asked.discovery) {
        if (asked.error) {
            upgrade_failed(*door->peer_log, asked.error.message());
            co_return;
        }
        co_await upgrade(std::move(sock), std::move(asked.req), std::move(door), seat);
        co_return;
    }
    const auto host = head_host(asked.head_text);
    if (!host_is_loopback(host)) {
        host_refused(*door->peer_log, host, false);
        co_await reply_and_close(sock, forbidden_reply());
        co_return;
    }
    const bool cors = head_origin_is_portal(asked.head_text, door->config.portal_origin);
    co_await serve_version_discovery(sock, *asked.discovery == HeadKind::Preflight, cors, *door);
}

void apply_connection_settings(WsStream& ws, std::chrono::milliseconds handshake_limit) {
    ws.read_message_max(kMaxMessageBytes);
    ws.write_buffer_bytes(kWriteBufferBytes);
    ws.set_option(websocket::permessage_deflate{});
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = handshake_limit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    // The library would name itself and its version here.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "corvella-sonobridge"); }));
}

}  // namespace cvsb::transport
