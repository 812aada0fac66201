#include "transport/ws_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sstream>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#if defined(_WIN32)
#include <boost/asio/windows/object_handle.hpp>
#endif
#include <fmt/format.h>

#include "log/logging.hpp"
#include "platform/tcp.hpp"
#include "registry/channel_labels.hpp"
#include "transport/front_door.hpp"
#include "transport/log_targets.hpp"
#include "transport/peer_log.hpp"
#include "util/async_wait.hpp"

namespace cvsb::transport {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Turns true (or closes) once the accept loop's task has ended.
struct AcceptTaskState {
    util::WatchReceiver<bool> ended;
};

namespace {

// The longest listen queue the system allows: a burst of connections waits there
// instead of being dropped (a dropped probe waits for TCP's 1 s retransmit).
constexpr int kBacklog = asio::socket_base::max_listen_connections;
// Connections taken in one go before the other tasks' waiting work gets its turn
// (a flood must not hold up the stream's frames).
constexpr std::size_t kAcceptTurn = 8;
// After a failed accept the loop waits before it tries again: from 100 ms,
// doubling up to 1 s, back to the start after a success.
constexpr auto kFirstBackoff = 100ms;
constexpr auto kMaxBackoff = 1000ms;
// Descriptors kept free for the rest of the program (window, tray, audio server,
// stores, log, dialogs): GLib aborts the whole process when it cannot make a pipe,
// so peers may never take the last ones. Below this many, accepting pauses and
// waiting connections stay queued until some close.
constexpr std::size_t kDescriptorReserve = 32;
constexpr auto kPausedRecheck = 100ms;
// The descriptors in use are counted again at most this often; in between the
// count follows the sockets this loop opens and its tasks close.
constexpr auto kRecountEvery = 100ms;
constexpr std::string_view kFailuresHeldBack = "accept failures not logged (60s aggregate)";
constexpr std::string_view kPausesHeldBack = "accept pauses not logged (60s aggregate)";

using util::use_tuple;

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
    const std::size_t m_sel = c.mic_selection ? c.mic_selection->n_channels() : 0;
    if (m_sel != n) return Error(fmt::format("mic_selection sized for {} mics ≠ {} channel identities", m_sel, n));
    const std::size_t m_labels = c.mic_labels ? c.mic_labels->size() : 0;
    if (m_labels != n) return Error(fmt::format("mic_labels sized for {} mics ≠ {} channel identities", m_labels, n));
    return std::nullopt;
}

std::string peer_text(const tcp::socket& sock) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) return "unknown";
    std::ostringstream out;
    out << ep;
    return out.str();
}

// The accepted sockets whose tasks have not ended yet, counted up by the accept
// loop and down by each task when it ends (its socket closed with it).
class OpenSockets {
public:
    class Token {
    public:
        explicit Token(std::shared_ptr<std::atomic<std::int64_t>> n) : n_(std::move(n)) { n_->fetch_add(1); }
        Token(Token&& o) noexcept = default;
        Token& operator=(Token&&) = delete;
        ~Token() {
            if (n_) n_->fetch_sub(1);
        }

    private:
        std::shared_ptr<std::atomic<std::int64_t>> n_;
    };
    Token open() { return Token(n_); }
    std::int64_t count() const { return n_->load(); }

private:
    std::shared_ptr<std::atomic<std::int64_t>> n_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

asio::awaitable<void> serve_counted(tcp::socket sock, std::shared_ptr<FrontDoor> door, OpenSockets::Token) {
    co_await serve_accepted(std::move(sock), std::move(door));
}

// The descriptors the process has open, without listing them on every accept:
// the last listing plus the sockets opened since, less those closed since. It is
// listed again at most every 100 ms (other parts of the program open and close
// files too), and at once when the system says it is out of descriptors.
class DescriptorGauge {
public:
    using Clock = std::chrono::steady_clock;

    // The estimate at `now`, or none where the system sets no limit.
    std::optional<platform::DescriptorUse> use(Clock::time_point now, const OpenSockets& sockets) {
        if (stale_ || now - listed_at_ >= kRecountEvery) {
            listed_ = platform::descriptor_use();
            sockets_at_listing_ = sockets.count();
            listed_at_ = now;
            stale_ = false;
        }
        if (!listed_) return std::nullopt;
        auto use = *listed_;
        const std::int64_t since = sockets.count() - sockets_at_listing_;
        use.open = since >= 0 ? use.open + static_cast<std::size_t>(since)
                              : use.open - std::min(use.open, static_cast<std::size_t>(-since));
        return use;
    }
    void list_again() { stale_ = true; }

private:
    std::optional<platform::DescriptorUse> listed_;
    std::int64_t sockets_at_listing_ = 0;
    Clock::time_point listed_at_{};
    bool stale_ = true;
};

// The listener's side of the server: waits for connections or the stop, takes
// every waiting connection on each wake-up and gives each a strand and a task
// of its own, pauses while few descriptors are left, and backs off when
// accepting fails (a failure or a pause is logged once, then counted per
// minute). It also reports, once a minute, what peers' records were held back.
class AcceptLoop {
public:
    AcceptLoop(tcp::acceptor listener, std::shared_ptr<FrontDoor> door, analysis::PipelineSender pipeline_tx,
               util::WatchReceiver<bool> shutdown_rx, asio::any_io_executor runtime)
        : listener_(std::move(listener)),
          door_(std::move(door)),
          pipeline_tx_(std::move(pipeline_tx)),
          shutdown_rx_(std::move(shutdown_rx)),
          runtime_(std::move(runtime)),
          backoff_timer_(listener_.get_executor()),
          report_timer_(listener_.get_executor()) {}

    asio::awaitable<void> run() {
        while (!stop_requested()) {
            co_await until_stop(wait_for_connections());
            if (stop_requested()) break;
            door_->peer_log->report_due();
            co_await accept_waiting();
        }
        logging::info(kServerTarget, "shutdown requested; exiting accept loop");
        door_->peer_log->report_all();
        // The newest connection's eviction signal closes without firing, the port
        // is free again, and the pipeline no longer counts this loop as a sender.
        door_->owner_slot->close();
        boost::system::error_code ignored;
        listener_.close(ignored);
        pipeline_tx_.reset();
    }

private:
    // Until a connection waits, or a minute of peer records is due for its report.
    // Until a peer waits to be accepted. Asio waits on a stream socket with a
    // zero-byte receive on Windows, which a listener never completes; there the
    // system sets an event for a waiting connection instead (cancelled by hand:
    // the wait on it knows no per-operation cancellation).
    asio::awaitable<std::tuple<boost::system::error_code>> peer_waiting() {
#if defined(_WIN32)
        if (!accept_event_) {
            const auto event = platform::make_accept_event(listener_.native_handle());
            if (event == platform::kNoHandle) co_return std::tuple(asio::error::make_error_code(asio::error::no_memory));
            accept_event_.emplace(listener_.get_executor(), reinterpret_cast<asio::windows::object_handle::native_handle_type>(event));
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.slot().is_connected()) {
            cs.slot().assign([event = &*accept_event_](asio::cancellation_type) {
                boost::system::error_code ignored;
                event->cancel(ignored);
            });
        }
        co_return co_await accept_event_->async_wait(use_tuple);
#else
        co_return co_await listener_.async_wait(tcp::acceptor::wait_read, use_tuple);
#endif
    }

    asio::awaitable<std::tuple<boost::system::error_code>> wait_for_connections() {
        report_timer_.expires_at(door_->peer_log->next_window_end());
        auto r = co_await (peer_waiting() ||
                           report_timer_.async_wait(use_tuple));
        co_return r.index() == 0 ? std::get<0>(r) : std::tuple<boost::system::error_code>{};
    }

    // Takes connections until none is waiting (or a pause, a failure or the stop),
    // a few at a time: in between, what the other tasks have waiting runs first.
    asio::awaitable<void> accept_waiting() {
        for (std::size_t taken = 0; !stop_requested(); ++taken) {
            if (taken > 0 && taken % kAcceptTurn == 0) co_await asio::post(listener_.get_executor(), asio::use_awaitable);
            if (descriptors_short()) {
                co_await pause_accepting();
                co_return;
            }
            auto accepted = platform::accept_tcp(listener_.native_handle());
            if (accepted.fd < 0) {
                if (accepted.errnum == EAGAIN || accepted.errnum == EWOULDBLOCK) co_return;
                if (accepted.errnum == EMFILE || accepted.errnum == ENFILE) gauge_.list_again();
                co_await accept_failed(os_error_text(accepted.errnum));
                co_return;
            }
            auto counted = sockets_.open();
            tcp::socket sock(asio::make_strand(runtime_));
            boost::system::error_code ec;
            sock.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(accepted.fd), ec);
            if (ec) {
                platform::close_fd(accepted.fd);
                co_await accept_failed(ec.message());
                co_return;
            }
            accepted_once();
            door_->peer_log->write(PeerRecord::Accepted, [&] {
                logging::debug(kServerTarget, "tcp accepted", {logging::display("peer", peer_text(sock))});
            });
            // A flood's connections are mostly gone already: they need no task.
            if (peer_left_before_accept(sock, *door_)) continue;
            auto ex = sock.get_executor();
            asio::co_spawn(ex, serve_counted(std::move(sock), door_, std::move(counted)), asio::detached);
        }
    }

    // True once a stop was sent. A released sender (no stop) only means that
    // nobody can stop the loop any more.
    bool stop_requested() {
        if (!signal_open_) return false;
        auto e = shutdown_rx_.take_event();
        if (e == util::WatchEvent::Closed) signal_open_ = false;
        return shutdown_rx_.current();
    }

    // Waits for `wait` to complete, or less long when a stop comes first.
    asio::awaitable<void> until_stop(asio::awaitable<std::tuple<boost::system::error_code>> wait) {
        if (signal_open_)
            co_await (util::wait_ready(shutdown_rx_) || std::move(wait));
        else
            co_await std::move(wait);
    }

    asio::awaitable<void> accept_failed(std::string error) {
        write_limited(failures_, kServerTarget, kFailuresHeldBack,
                      [&] { logging::warn(kServerTarget, "accept failed", {logging::display("error", error)}); });
        backoff_timer_.expires_after(backoff_);
        co_await until_stop(backoff_timer_.async_wait(use_tuple));
        backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, kMaxBackoff);
    }

    void accepted_once() {
        backoff_ = kFirstBackoff;
        report_held_back(failures_, kServerTarget, kFailuresHeldBack);
        if (paused_) {
            paused_ = false;
            report_held_back(pauses_, kServerTarget, kPausesHeldBack);
        }
    }

    bool descriptors_short() {
        last_use_ = gauge_.use(std::chrono::steady_clock::now(), sockets_);
        return last_use_ && last_use_->open + kDescriptorReserve >= last_use_->limit;
    }

    asio::awaitable<void> pause_accepting() {
        if (!paused_) {
            paused_ = true;
            write_limited(pauses_, kServerTarget, kPausesHeldBack, [&] {
                logging::warn(kServerTarget, "accepting paused: few file descriptors left",
                              {logging::num("open", last_use_->open), logging::num("limit", last_use_->limit)});
            });
        }
        backoff_timer_.expires_after(kPausedRecheck);
        co_await until_stop(backoff_timer_.async_wait(use_tuple));
    }

    tcp::acceptor listener_;
    std::shared_ptr<FrontDoor> door_;
    analysis::PipelineSender pipeline_tx_;  // held so the pipeline counts as open while the loop runs
    util::WatchReceiver<bool> shutdown_rx_;
    asio::any_io_executor runtime_;
    asio::steady_timer backoff_timer_;
    asio::steady_timer report_timer_;
    std::chrono::milliseconds backoff_ = kFirstBackoff;
    bool signal_open_ = true;
    RecordBudget failures_{1, std::chrono::seconds(60)};
    RecordBudget pauses_{1, std::chrono::seconds(60)};
    OpenSockets sockets_;
    DescriptorGauge gauge_;
    std::optional<platform::DescriptorUse> last_use_;
    bool paused_ = false;
#if defined(_WIN32)
    std::optional<asio::windows::object_handle> accept_event_;
#endif
};

}  // namespace

WsServerConfig with_log(WsServerConfig config, logging::LogHandle log) {
    config.log = std::move(log);
    return config;
}

Error err_no_free_port() {
    return Error(fmt::format("no port in {}..={} available", kPortRangeLow, kPortRangeHigh));
}

asio::awaitable<Result<WsServerHandle>> start_ws_server(WsServerConfig config, analysis::PipelineSender pipeline_tx) {
    if (auto err = validate(config)) co_return std::move(*err);

    const std::uint32_t addr = config.bind_addr.to_v4().to_uint();
    platform::NativeHandle fd = platform::kNoHandle;
    std::uint16_t port = config.preferred_port;
    for (;; ++port) {
        auto bound = platform::listen_tcp_v4(addr, port, kBacklog);
        if (bound.ok()) {
            fd = *bound;
            logging::info(kServerTarget, "ws server bound", {logging::num("port", port)});
            break;
        }
        logging::debug(kServerTarget, "port unavailable; trying next",
                       {logging::num("port", port), logging::display("error", bound.error().message())});
        if (port == kPortRangeHigh) break;
    }
    if (fd < 0) co_return err_no_free_port();

    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    tcp::acceptor listener(strand);
    boost::system::error_code ec;
    listener.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(fd), ec);
    if (ec) {
        platform::close_fd(fd);
        co_return Error(ec.message()).context("register the listener on port " + std::to_string(port));
    }

    auto door = std::make_shared<FrontDoor>();
    const auto descriptors = platform::descriptor_use();
    door->seats = std::make_shared<DoorSeats>(door_seat_limit(
        config.front_door_sockets, descriptors ? std::optional<std::size_t>(descriptors->limit) : std::nullopt));
    door->owner_slot = std::make_shared<StreamOwnerSlot>();
    door->pipeline = pipeline_tx.subscriber();
    door->port = port;
    door->peer_log = std::make_shared<PeerLog>(config.peer_records_per_minute);
    const auto bind_addr = config.bind_addr;
    door->config = std::move(config);
    auto [shutdown_tx, shutdown_rx] = util::make_watch<bool>(false);
    auto [ended_tx, ended_rx] = util::make_watch<bool>(false);
    auto task = std::make_shared<AcceptTaskState>(AcceptTaskState{std::move(ended_rx)});

    auto loop = std::make_shared<AcceptLoop>(std::move(listener), std::move(door), std::move(pipeline_tx),
                                             std::move(shutdown_rx), ex);
    asio::co_spawn(
        strand, [loop]() -> asio::awaitable<void> { co_await loop->run(); },
        [ended = std::move(ended_tx)](std::exception_ptr) mutable { ended.send(true); });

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
        co_await task->ended.changed();
    }
}

Result<WsServerHandle> block_on_start_ws_server(asio::io_context& runtime, WsServerConfig config,
                                                analysis::PipelineSender pipeline_tx) {
    // The future needs a default-constructible value.
    auto task = [](WsServerConfig c, analysis::PipelineSender tx) -> asio::awaitable<std::optional<Result<WsServerHandle>>> {
        co_return co_await start_ws_server(std::move(c), std::move(tx));
    };
    return *asio::co_spawn(runtime, task(std::move(config), std::move(pipeline_tx)), asio::use_future).get();
}

void block_on_stop_ws_server(asio::io_context& runtime, WsServerHandle handle) {
    asio::co_spawn(runtime, stop_ws_server(std::move(handle)), asio::use_future).get();
}

}  // namespace cvsb::transport
