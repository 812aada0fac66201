#include "transport/ws_server.hpp"

#include <array>
#include <cerrno>
#include <random>
#include <sstream>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "log/logging.hpp"
#include "registry/mic_labels.hpp"
#include "platform/tcp.hpp"
#include "transport/admission.hpp"
#include "transport/connection_context.hpp"
#include "transport/discovery.hpp"

namespace cvsb::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

struct AcceptTaskState {
    explicit AcceptTaskState(const asio::any_io_executor& ex) : finished(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> finished;
};

namespace {

constexpr std::string_view kTarget = "corvella_sonobridge::transport::ws_server";
constexpr std::size_t kHeadBytes = 2048;
constexpr int kBacklog = 128;
// Peeking for the request head: how long the first bytes may take, the pause
// between peeks that found nothing new, and the bound on the whole head.
constexpr auto kFirstBytesWait = 50ms;
constexpr auto kPeekPause = 10ms;
constexpr auto kHeadBudget = 500ms;
// After a reply and the half-close, how long what the client still sends is read
// and discarded, so closing does not reset the connection before the reply is read.
constexpr auto kLingerDrain = 200ms;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Shared {
    // The runtime's own executor: each connection gets a strand of its own on
    // it, so connections do not queue behind the accept loop's strand.
    asio::any_io_executor runtime;
    WsServerConfig config;
    audio::PipelineSender pipeline_tx;
    std::shared_ptr<StreamOwnerSlot> owner_slot;
    std::uint16_t port = 0;
};

std::optional<Error> validate(const WsServerConfig& c) {
    if (c.preferred_port < kPortRangeLow || c.preferred_port > kPortRangeHigh)
        return Error(fmt::format("preferred_port {} outside allowed range {}-{}", c.preferred_port, kPortRangeLow,
                                 kPortRangeHigh));
    if (!c.bind_addr.is_v4() || c.bind_addr.to_v4() != asio::ip::address_v4::loopback())
        return Error("release builds may only bind to 127.0.0.1; refused " + c.bind_addr.to_string());
    if (c.jwt_public_key_pem.empty()) return Error("jwt_public_key_pem is empty");
    if (c.install_token.empty()) return Error("install_token is empty");
    const std::size_t n = c.channel_identities ? c.channel_identities->size() : 0;
    if (n == 0) return Error("channel_identities is empty");
    const std::size_t m_sel = c.mic_selection ? c.mic_selection->n_channels : 0;
    if (m_sel != n) return Error(fmt::format("mic_selection sized for {} mics ≠ {} channel identities", m_sel, n));
    std::size_t m_labels = 0;
    if (c.mic_labels) {
        std::lock_guard lock(c.mic_labels->mutex);
        m_labels = c.mic_labels->labels.size();
    }
    if (m_labels != n) return Error(fmt::format("mic_labels sized for {} mics ≠ {} channel identities", m_labels, n));
    return std::nullopt;
}

std::size_t count_live_slots(const audio::SharedSlotStatuses& slots) {
    if (!slots) return 0;
    std::size_t live = 0;
    for (const auto& s : *slots)
        if (s && s->state.load(std::memory_order_relaxed) != audio::kSlotAbsent) ++live;
    return live;
}

// Reads and discards what the peer still sends, until it closes or the time is up.
asio::awaitable<void> drain_briefly(tcp::socket& sock, std::chrono::milliseconds budget) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::array<char, 4096> junk;
    for (;;) {
        timer.expires_at(deadline);
        auto r = co_await (sock.async_read_some(asio::buffer(junk), use_tuple) || timer.async_wait(use_tuple));
        if (r.index() == 1) break;
        auto [ec, k] = std::get<0>(r);
        if (ec) break;
    }
}

// Reads the request head without consuming it: stops at the blank line, a full
// buffer, the peer's end, 50 ms without any byte, or 500 ms in all. A head that
// arrives in pieces is waited for between peeks that found nothing new.
asio::awaitable<std::size_t> peek_request_head(tcp::socket& sock, std::array<char, kHeadBytes>& head) {
    head.fill(0);
    std::size_t n = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kHeadBudget;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        timer.expires_at(std::min(deadline, now + kFirstBytesWait));
        auto r = co_await (sock.async_receive(asio::buffer(head), tcp::socket::message_peek, use_tuple) ||
                           timer.async_wait(use_tuple));
        if (r.index() == 1) break;
        auto [ec, k] = std::get<0>(r);
        if (ec || k == 0) break;
        if (k > n) {
            n = k;
            if (std::string_view(head.data(), n).find("\r\n\r\n") != std::string_view::npos) break;
            if (n == head.size()) break;
            continue;
        }
        timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + kPeekPause));
        co_await timer.async_wait(use_tuple);
    }
    co_return n;
}

asio::awaitable<void> serve_version_discovery(tcp::socket& sock, std::size_t n, const std::string& head_text,
                                              bool preflight, const Shared& shared) {
    const auto& cfg = shared.config;
    {
        std::vector<char> peeked(n);
        co_await asio::async_read(sock, asio::buffer(peeked), use_tuple);
    }
    const bool cors = head_origin_is_portal(head_text, cfg.portal_origin);
    std::string body;
    if (!preflight) {
        const std::size_t n_channels = cfg.channel_identities ? cfg.channel_identities->size() : 0;
        body = build_version_body(n_channels, count_live_slots(cfg.slot_statuses), cfg.log, shared.port);
    }
    const std::string reply = build_discovery_reply(preflight, cors, cfg.portal_origin, body);
    co_await asio::async_write(sock, asio::buffer(reply), use_tuple);
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    logging::debug(kTarget, "served /version discovery request", {logging::flag("preflight", preflight)});
    co_await drain_briefly(sock, kLingerDrain);
}

// The checks the WebSocket library makes before it would answer an upgrade
// itself; a request that fails one gets no reply at all.
std::optional<boost::system::error_code> invalid_upgrade(const http::request<http::string_body>& req) {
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

// The Origin rule applied to the request's first Origin header.
OriginVerdict check_origin(const http::request<http::string_body>& req, std::string_view portal_origin) {
    std::optional<std::string_view> origin;
    if (auto it = req.find(http::field::origin); it != req.end()) origin = std::string_view(it->value());
    std::optional<std::string> extra;
    if (!origin || *origin != portal_origin) extra = read_extra_origin_env();
    auto verdict = judge_origin(origin, portal_origin, extra ? std::optional<std::string_view>(*extra) : std::nullopt);
    if (!verdict.admitted)
        logging::warn(kTarget, "origin rejected at handshake", {logging::display("error", verdict.refusal->text())});
    return verdict;
}

void upgrade_failed(std::string_view error) {
    logging::warn(kTarget, "ws upgrade failed", {logging::display("error", error)});
}

asio::awaitable<void> upgrade_and_hand_off(tcp::socket sock, const std::shared_ptr<Shared>& shared) {
    const auto& cfg = shared->config;
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    stream.expires_after(cfg.handshake_time_limit);
    auto [read_ec, read_n] = co_await http::async_read(stream, buffer, req, use_tuple);
    if (read_ec) {
        upgrade_failed(read_ec.message());
        co_return;
    }
    if (auto bad = invalid_upgrade(req)) {
        upgrade_failed(bad->message());
        co_return;
    }
    OriginVerdict verdict = check_origin(req, cfg.portal_origin);
    if (!verdict.admitted) {
        const std::string reply = refusal_reply(verdict.refusal->text());
        co_await asio::async_write(stream, asio::buffer(reply), use_tuple);
        upgrade_failed("HTTP error: 403 Forbidden");
        stream.expires_never();
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_await drain_briefly(stream.socket(), kLingerDrain);
        co_return;
    }

    stream.expires_never();
    WsStream ws(std::move(stream));
    apply_connection_settings(ws, cfg.handshake_time_limit);
    auto [accept_ec] = co_await ws.async_accept(req, use_tuple);
    if (accept_ec) {
        upgrade_failed(accept_ec.message());
        co_return;
    }

    auto ex = ws.get_executor();
    auto [eviction_tx, eviction_rx] = util::make_watch<bool>(ex, false);
    ConnectionContext ctx{
        std::move(ws),
        cfg.jwt_public_key_pem,
        cfg.install_token,
        verdict.origin.empty() ? std::string("unknown") : verdict.origin,
        cfg.channel_identities,
        shared->pipeline_tx.subscribe(),
        std::move(eviction_rx),
        cfg.mic_selection,
        cfg.mic_labels,
        cfg.slot_statuses,
        cfg.open_failures,
        cfg.portal_issuer,
        StreamClaim{shared->owner_slot, std::move(eviction_tx)},
    };
    asio::co_spawn(ex, run_connection_task(std::move(ctx)), asio::detached);
}

asio::awaitable<void> handle_connection(tcp::socket sock, const std::shared_ptr<Shared>& shared) {
    std::array<char, kHeadBytes> head;
    const std::size_t n = co_await peek_request_head(sock, head);
    HeadKind kind = HeadKind::Upgrade;
    std::string head_text;
    if (n > 0) {
        head_text = decode_head(std::string_view(head.data(), n));
        kind = classify_request_head(head_text);
    }
    if (kind == HeadKind::Upgrade) {
        co_await upgrade_and_hand_off(std::move(sock), shared);
        co_return;
    }
    co_await serve_version_discovery(sock, n, head_text, kind == HeadKind::Preflight, *shared);
    boost::system::error_code ec;
    sock.close(ec);
}

std::string peer_text(const tcp::socket& sock) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) return "unknown";
    std::ostringstream out;
    out << ep;
    return out.str();
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<Shared> shared,
                                  util::WatchReceiver<bool> shutdown_rx) {
    std::minstd_rand coin(std::random_device{}());
    bool signal_open = true;
    for (;;) {
        // Which source is ready: the stop signal (with its event) or the listener.
        std::optional<util::WatchEvent> stop_event;
        boost::system::error_code wait_ec;
        if (signal_open) {
            if (coin() & 1) {
                auto r = co_await (shutdown_rx.changed() || listener.async_wait(tcp::acceptor::wait_read, use_tuple));
                if (r.index() == 0) stop_event = std::get<0>(r);
                else wait_ec = std::get<0>(std::get<1>(r));
            } else {
                auto r = co_await (listener.async_wait(tcp::acceptor::wait_read, use_tuple) || shutdown_rx.changed());
                if (r.index() == 1) stop_event = std::get<1>(r);
                else wait_ec = std::get<0>(std::get<0>(r));
            }
        } else {
            std::tie(wait_ec) = co_await listener.async_wait(tcp::acceptor::wait_read, use_tuple);
        }

        if (stop_event) {
            if (*stop_event == util::WatchEvent::Changed && shutdown_rx.current()) {
                logging::info(kTarget, "shutdown requested; exiting accept loop");
                break;
            }
            // Released without a stop: nobody can stop us any more.
            if (*stop_event == util::WatchEvent::Closed) signal_open = false;
            continue;
        }
        if (wait_ec) {
            logging::warn(kTarget, "accept failed", {logging::display("error", wait_ec.message())});
            continue;
        }
        auto accepted = platform::accept_tcp(listener.native_handle());
        if (accepted.fd < 0) {
            if (accepted.errnum == EAGAIN || accepted.errnum == EWOULDBLOCK) continue;
            logging::warn(kTarget, "accept failed", {logging::display("error", os_error_text(accepted.errnum))});
            continue;
        }
        tcp::socket sock(asio::make_strand(shared->runtime));
        boost::system::error_code ec;
        sock.assign(tcp::v4(), accepted.fd, ec);
        if (ec) {
            platform::close_fd(accepted.fd);
            logging::warn(kTarget, "accept failed", {logging::display("error", ec.message())});
            continue;
        }
        logging::debug(kTarget, "tcp accepted", {logging::display("peer", peer_text(sock))});
        co_await handle_connection(std::move(sock), shared);
    }

    // Stopped: the newest connection's eviction signal closes without firing.
    std::lock_guard lock(shared->owner_slot->mutex);
    shared->owner_slot->sender.reset();
    shared->owner_slot->closed = true;
}

}  // namespace

WsServerConfig with_log(WsServerConfig config, LogHandle log) {
    config.log = std::move(log);
    return config;
}

Error err_no_free_port() {
    return Error(fmt::format("no port in {}..={} available", kPortRangeLow, kPortRangeHigh));
}

asio::awaitable<Result<WsServerHandle>> start_ws_server(WsServerConfig config, audio::PipelineSender pipeline_tx) {
    if (auto err = validate(config)) co_return std::move(*err);

    const std::uint32_t addr = config.bind_addr.to_v4().to_uint();
    int fd = -1;
    std::uint16_t port = config.preferred_port;
    for (;; ++port) {
        auto bound = platform::listen_tcp_v4(addr, port, kBacklog);
        if (bound.ok()) {
            fd = *bound;
            logging::info(kTarget, "ws server bound", {logging::num("port", port)});
            break;
        }
        logging::debug(kTarget, "port unavailable; trying next",
                       {logging::num("port", port), logging::display("error", bound.error().message())});
        if (port == kPortRangeHigh) break;
    }
    if (fd < 0) co_return err_no_free_port();

    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    tcp::acceptor listener(strand);
    boost::system::error_code ec;
    listener.assign(tcp::v4(), fd, ec);
    if (ec) {
        platform::close_fd(fd);
        co_return Error(ec.message()).context("register the listener on port " + std::to_string(port));
    }

    auto shared = std::make_shared<Shared>();
    shared->runtime = ex;
    shared->owner_slot = std::make_shared<StreamOwnerSlot>();
    shared->pipeline_tx = std::move(pipeline_tx);
    shared->port = port;
    const auto bind_addr = config.bind_addr;
    shared->config = std::move(config);
    auto [shutdown_tx, shutdown_rx] = util::make_watch<bool>(ex, false);
    auto task = std::make_shared<AcceptTaskState>(ex);

    asio::co_spawn(strand, accept_loop(std::move(listener), std::move(shared), std::move(shutdown_rx)),
                   [task](std::exception_ptr) { task->finished.try_send(boost::system::error_code{}); });

    WsServerHandle handle;
    handle.local_addr = tcp::endpoint(bind_addr, port);
    handle.shutdown_tx = std::move(shutdown_tx);
    handle.accept_task = std::move(task);
    handle.port = port;
    co_return std::move(handle);
}

asio::awaitable<void> stop_ws_server(WsServerHandle handle) {
    handle.shutdown_tx.send(true);
    if (handle.accept_task) {
        auto task = std::move(*handle.accept_task);
        handle.accept_task.reset();
        co_await task->finished.async_receive(use_tuple);
    }
}

Result<WsServerHandle> block_on_start_ws_server(asio::io_context& runtime, WsServerConfig config,
                                                audio::PipelineSender pipeline_tx) {
    // The future needs a default-constructible value.
    auto task = [](WsServerConfig c, audio::PipelineSender tx) -> asio::awaitable<std::optional<Result<WsServerHandle>>> {
        co_return co_await start_ws_server(std::move(c), std::move(tx));
    };
    return *asio::co_spawn(runtime, task(std::move(config), std::move(pipeline_tx)), asio::use_future).get();
}

void block_on_stop_ws_server(asio::io_context& runtime, WsServerHandle handle) {
    asio::co_spawn(runtime, stop_ws_server(std::move(handle)), asio::use_future).get();
}

}  // namespace cvsb::transport
