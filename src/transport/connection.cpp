/*
 * Runs one portal WebSocket connection as two coroutines joined together. read_frames turns each
 * socket read into a WsEvent and hands it over. serve loops, waiting on the inbox, the Hello
 * timer, the pipeline subscription and the eviction watch as the state allows, then handles what
 * is ready. State moves from AwaitingHello to Streaming once on_hello accepts the token, and to
 * Done on any end; failure_ carries only a failed HelloAck or identity send out of run. closing_
 * and peer_closed_, shared with the control callback, keep at most one Close of ours on the wire.
 */
#include "transport/connection.hpp"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "build_config.hpp"
#include "log/logging.hpp"
#include "protocol/frames.hpp"
#include "protocol/messages.hpp"
#include "transport/connection_context.hpp"
#include "transport/log_targets.hpp"
#include "transport/peer_log.hpp"
#include "transport/requests.hpp"
#include "transport/token.hpp"
#include "util/async_wait.hpp"
#include "util/handoff.hpp"
#include "util/peer_text.hpp"
#include "util/utf8.hpp"

namespace cvsb::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using namespace protocol;

namespace {

using util::use_tuple;
// How long a Close of ours waits for the peer's.
constexpr auto kCloseWait = 1s;
// An authenticated owner's requests logged in full before they go through the
// server's budget like any peer record.
constexpr std::size_t kOwnerRequestsLogged = 10;

// What the reader hands the main loop: one message, or how the socket ended.
struct WsEvent {
    // Message carries one whole frame's payload; End, Close and Error each end the reader once
    // they are handed over.
    enum class Kind : std::uint8_t { Message, End, Close, Error };
    Kind kind = Kind::Message;
    bool text = false;
    std::string payload;  // the message, or the error text
};

class Connection {
public:
    // hello_timer_ is built from the stream's executor, so ctx_ must be initialised first, which
    // the member order ensures.
    explicit Connection(ConnectionContext ctx) : ctx_(std::move(ctx)), hello_timer_(ctx_.ws_stream.get_executor()) {
        // A connection given no PeerLog gets its own, so every later peer_log call has a target.
        if (!ctx_.peer_log) ctx_.peer_log = std::make_shared<PeerLog>();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = kCloseWait;  // from now on only the closing handshake
        // Idle links are not dropped by the library; only the closing handshake is timed.
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws().set_option(limits);
        // Peer control frames reach on_control as soon as the library reads them, which is how it
        // can queue a Close before the library's echo.
        ws().control_callback([this](websocket::frame_type kind, beast::string_view) { on_control(kind); });
    }
    // The stream's callback captures this; resetting it keeps the stream from calling into the
    // connection while its members are torn down.
    ~Connection() { ws().control_callback(); }

    asio::awaitable<Status> run() {
        // n_channels is only logged; without channel identities it reads 0.
        const std::size_t n_channels = ctx_.channel_identities ? ctx_.channel_identities->size() : 0;
        // The generation ties every later take, widen and release of the mic selection to this
        // connection; without a selection it stays 0.
        generation_ = ctx_.mic_selection ? ctx_.mic_selection->next_generation() : 0;
        // Until the peer proves its token, its connection's story is logged
        // whole or not at all, within the server's budget.
        story_logged_ = ctx_.peer_log->admit(PeerRecord::Connection);
        if (story_logged_)
            logging::info(kConnectionTarget, "connection accepted",
                          {logging::text("origin", ctx_.origin), logging::num("n_channels", n_channels)});
        // The reader owns the sending end; serve takes from inbox_ with try_take and never awaits
        // a message directly.
        auto [to_loop, inbox] = util::make_handoff<WsEvent>();
        inbox_ = std::move(inbox);
        // Both coroutines must finish before run returns serve's Status, which is why serve closes
        // the socket on every exit: that fails the reader's pending read and ends it.
        co_return co_await (read_frames(std::move(to_loop)) && serve());
    }

    // Whether this connection's own records are written: always once the peer
    // has authenticated, else as the server's budget decided at its start.
    bool records_logged() const { return authenticated_ || story_logged_; }

private:
    WsStream& ws() { return ctx_.ws_stream; }

    // ---- the reader: one message at a time into the main loop ----

    asio::awaitable<void> read_frames(util::HandoffSender<WsEvent> out) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws().async_read(buffer, use_tuple);
            WsEvent ev;
            // peer_closed_ is checked before the error code, so any read ending after the peer's
            // Close frame counts as Close, whatever error it carries.
            if (peer_closed_ || ec == websocket::error::closed) {
                ev.kind = WsEvent::Kind::Close;
            } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
                ev.kind = WsEvent::Kind::End;
            } else if (ec) {
                ev.kind = WsEvent::Kind::Error;
                ev.payload = ec.message();
            } else {
                ev.text = ws().got_text();
                // The payload is copied out and the buffer emptied, so the next read starts clean.
                ev.payload = beast::buffers_to_string(buffer.data());
                buffer.consume(buffer.size());
            }
            const bool last = ev.kind != WsEvent::Kind::Message;
            // The reader stops after its first non-message event, or as soon as put returns false.
            if (!co_await out.put(std::move(ev)) || last) co_return;
        }
    }

    // A Close whose code may not appear on the wire is answered with 1002 rather
    // than echoed: this Close is queued before the library would echo the peer's.
    void on_control(websocket::frame_type kind) {
        if (kind != websocket::frame_type::close) return;
        peer_closed_ = true;
        // Nothing more to do when a Close of ours is already under way or the peer's code may be
        // echoed; otherwise closing_ stops close_with from sending a second one.
        if (closing_ || close_code_allowed_on_wire(ws().reason().code)) return;
        closing_ = true;
        // Example: a Close carrying 1005 gets 1002 back, while one with 1000 or with no code (0)
        // is left for the library to echo.
        ws().async_close(websocket::close_code::protocol_error, [](beast::error_code) {});
    }

    // ---- the main loop ----

    asio::awaitable<Status> serve() {
        // Armed once per connection; its expiry only matters while awaiting Hello.
        hello_timer_.expires_after(ctx_.hello_time_limit);
        while (state_ != ConnectionState::Done && !failure_) {
            co_await wait_for_a_source();
            // The expiry is compared with the clock rather than trusting what woke the wait, so a
            // timer that ran out wins even when a Hello is waiting in the inbox.
            if (state_ == ConnectionState::AwaitingHello && hello_timer_.expiry() <= asio::steady_timer::clock_type::now()) {
                co_await hello_timed_out();
                break;
            }
            // Eviction is handled before the inbox, so a connection replaced by a newer tab does
            // not answer a request still waiting in its inbox.
            if (state_ == ConnectionState::Streaming && eviction_open_) co_await check_eviction();
            if (state_ != ConnectionState::Done) {
                // At most one socket event per turn; try_take does not wait.
                if (auto ev = inbox_.try_take()) co_await on_ws_event(*ev);
            }
            // Likewise one pipeline item per turn, so socket events and pipeline items take turns.
            if (state_ == ConnectionState::Streaming && !failure_) co_await forward_next_item();
        }
        // A failed HelloAck or identity send skips the rest of the ending and becomes run's
        // result.
        if (failure_) {
            stop_reader();
            co_return std::move(*failure_);
        }
        if (ctx_.mic_selection) ctx_.mic_selection->release(generation_);
        // A quiet eviction leaves no closing record either.
        if (records_logged() && !evicted_quietly_) logging::info(kConnectionTarget, "connection closed");
        stop_reader();
        co_return Status{};
    }

    // Returns once a source this state listens to has something; takes nothing.
    asio::awaitable<void> wait_for_a_source() {
        // Before Hello only the socket and the timer are heard; the pipeline is subscribed only in
        // on_hello.
        if (state_ == ConnectionState::AwaitingHello) {
            co_await (util::wait_ready(inbox_) || hello_timer_.async_wait(use_tuple));
        } else if (eviction_open_) {
            // Whichever source is ready first ends the wait; the other waits are cancelled.
            co_await (util::wait_ready(inbox_) || util::wait_ready(pipeline_rx_) || util::wait_ready(ctx_.eviction_rx));
        } else {
            // Reached once the eviction watch has closed, which check_eviction records in
            // eviction_open_.
            co_await (util::wait_ready(inbox_) || util::wait_ready(pipeline_rx_));
        }
    }

    // The socket and the reader end with the connection.
    void stop_reader() {
        beast::error_code ignored;
        // Closing the socket makes the reader's pending read end with an error, and releasing
        // inbox_ drops the receiving end it hands events to.
        beast::get_lowest_layer(ws()).socket().close(ignored);
        inbox_.release();
    }

    asio::awaitable<void> close_with(websocket::close_code code, std::string_view reason) {
        // Only one Close of ours is ever sent, whether it starts here or in on_control.
        if (closing_) co_return;
        closing_ = true;
        // The reason is trimmed to fit a Close payload: 125 bytes less the 2-byte code.
        const websocket::close_reason why(code, close_reason_text(reason));
        co_await ws().async_close(why, use_tuple);
    }

    asio::awaitable<void> hello_timed_out() {
        // The Hello timeout is logged through the server's budget, as the peer has not
        // authenticated.
        ctx_.peer_log->write(PeerRecord::HelloFailed, [&] {
            logging::warn(kConnectionTarget, "no hello in time; closing",
                          {logging::num("limit_ms", static_cast<std::int64_t>(ctx_.hello_time_limit.count()))});
        });
        // policy_error is close code 1008.
        co_await close_with(websocket::close_code::policy_error, "no hello in time");
        state_ = ConnectionState::Done;
    }

    asio::awaitable<void> check_eviction() {
        auto e = ctx_.eviction_rx.take_event();
        if (!e) co_return;
        if (*e == util::WatchEvent::Closed) {
            eviction_open_ = false;  // the server has stopped: nobody can evict us any more
            co_return;
        }
        // A change to false is not an eviction.
        if (!ctx_.eviction_rx.current()) co_return;
        // A takeover held back by the budget ends this connection without a word.
        evicted_quietly_ = ctx_.stream_claim.quiet && ctx_.stream_claim.quiet->load();
        if (!evicted_quietly_) logging::info(kConnectionTarget, "evicted — a newer portal tab took the stream");
        // try_again_later is close code 1013.
        co_await close_with(websocket::close_code::try_again_later, "replaced by a newer tab");
        state_ = ConnectionState::Done;
    }

    // ---- the socket ----

    asio::awaitable<void> on_ws_event(const WsEvent& ev) {
        // End, Error and Close all finish the connection; only Message keeps it going.
        switch (ev.kind) {
            case WsEvent::Kind::End:
                if (records_logged()) logging::debug(kConnectionTarget, "ws closed by client");
                state_ = ConnectionState::Done;
                co_return;
            case WsEvent::Kind::Error:
                if (records_logged())
                    logging::warn(kConnectionTarget, "ws recv error; closing", {logging::display("error", ev.payload)});
                state_ = ConnectionState::Done;
                co_return;
            case WsEvent::Kind::Close:
                if (records_logged()) logging::debug(kConnectionTarget, "ws Close frame received");
                state_ = ConnectionState::Done;
                co_return;
            case WsEvent::Kind::Message:
                if (ev.text) co_await on_text(ev.payload);  // binary frames are ignored
                co_return;
        }
    }

    // A record about a message the connection ignores: a few per minute, then a count.
    template <class Record>
    void log_ignored(Record record) {
        // Every ignored-message record shares the PeerRecord::Message budget, whether the peer has
        // authenticated or not.
        ctx_.peer_log->write(PeerRecord::Message, std::move(record));
    }

    // Whether the records of the owner's next request are written.
    bool log_request() {
        // The first ten requests are always logged; from the eleventh on, each one asks the
        // budget.
        if (++requests_ <= kOwnerRequestsLogged) return true;
        return ctx_.peer_log->admit(PeerRecord::Request);
    }

    asio::awaitable<void> on_text(std::string_view text) {
        // The message's kind is read even when the rest fails to parse, so a broken mic-selection
        // request can still be told apart.
        auto read = read_handshake_message(text);
        if (!read.message.ok()) {
            const std::string why = util::peer_text(read.message.error().message());
            if (read.named == kind_of<ChannelMap> || read.named == kind_of<Measure>) {
                log_ignored([&] {
                    logging::warn(kConnectionTarget, "malformed mic-selection message; widening to the full array",
                                  {logging::display("error", why)});
                });
                // A malformed selection request widens the selection in any state, authenticated
                // or not.
                if (ctx_.mic_selection) ctx_.mic_selection->widen(generation_);
            } else {
                log_ignored([&] {
                    logging::warn(kConnectionTarget, "failed to parse handshake message", {logging::display("error", why)});
                });
            }
            co_return;
        }
        const HandshakeMessage& msg = read.message.value();
        const bool streaming = state_ == ConnectionState::Streaming;
        // Each break falls through to the unexpected-message record: a Hello while streaming, or
        // any request before the Hello.
        switch (message_kind(msg)) {
            case kind_of<Hello>:
                if (streaming) break;
                co_await on_hello(std::get<Hello>(msg.value));
                co_return;
            case kind_of<CalUpdate>:
                log_ignored([&] {
                    logging::debug(kConnectionTarget, "CalUpdate received but ignored — helper owns cal in v0.3+",
                                   {logging::num("channel", std::get<CalUpdate>(msg.value).curve.channel)});
                });
                co_return;
            case kind_of<Start>:
                if (!streaming) break;
                // log_request is only consulted for SynthesizedAverage, so Starts in other modes
                // use none of the request allowance.
                if (std::get<Start>(msg.value).mode == StartMode::SynthesizedAverage && log_request()) {
                    std::string mode;
                    fmt_start_mode(StartMode::SynthesizedAverage, mode);
                    logging::warn(kConnectionTarget, "v1.0 only supports hybrid_light; ignoring mode tag",
                                  {logging::structural("mode", mode)});
                }
                co_return;
            case kind_of<ChannelMap>: {
                if (!streaming) break;
                const auto answer =
                    answer_channel_map(ctx_, generation_, std::get<ChannelMap>(msg.value), log_request());
                co_await reply(answer);
                co_return;
            }
            case kind_of<Measure>: {
                if (!streaming) break;
                const auto answer = answer_measure(ctx_, generation_, std::get<Measure>(msg.value), log_request());
                co_await reply(answer);
                co_return;
            }
            case kind_of<SetLiveZone>: {
                if (!streaming) break;
                // An answer may be empty; reply then sends nothing.
                const std::optional<HandshakeMessage> answer =
                    answer_live_zone(ctx_, generation_, std::get<SetLiveZone>(msg.value), log_request());
                co_await reply(answer);
                co_return;
            }
            case kind_of<Stop>:
                if (!streaming) break;
                // Stop is logged without the budget, since only an authenticated owner gets past
                // the streaming check.
                logging::debug(kConnectionTarget, "portal sent Stop; closing");
                state_ = ConnectionState::Done;
                co_return;
            default: break;
        }
        log_ignored([&] {
            logging::warn(kConnectionTarget, "unexpected handshake message in state",
                          {logging::structural("s", fmt_connection_state(state_)),
                           logging::structural("msg", util::peer_text(diagnostic_form(msg)))});
        });
    }

    asio::awaitable<void> on_hello(const Hello& hello) {
        // The verdict holds an AuthError on refusal; anything else is acceptance.
        auto verdict = verify_install_token(hello.jwt, ctx_.jwt_public_key_pem, ctx_.install_token, ctx_.portal_issuer);
        if (auto* refused = std::get_if<AuthError>(&verdict)) {
            const std::string why = util::peer_text(refused->text());
            ctx_.peer_log->write(PeerRecord::HelloFailed, [&] {
                logging::warn(kConnectionTarget, "JWT verification failed; closing", {logging::display("error", why)});
            });
            // The close reason is the refusal text, passed again through close_reason_text's
            // redaction and 123-byte cut.
            co_await close_with(websocket::close_code::policy_error, why);
            state_ = ConnectionState::Done;
            co_return;
        }
        // Set before the sends, so from here on every record of this connection is written.
        authenticated_ = true;
        // Named messages: a temporary inside a co_await expression is not safe with g++ 12.
        const HandshakeMessage ack{make_hello_ack(ctx_)};
        // The HelloAck goes first, then one frame per identity from make_identity_frames; the
        // first failed send stops the rest.
        Status sent = co_await send_message(ack);
        for (auto& frame : make_identity_frames(ctx_)) {
            if (!sent.ok()) break;
            const HandshakeMessage identity{std::move(frame)};
            sent = co_await send_message(identity);
        }
        if (!sent.ok()) {
            // The failure stops serve's loop and becomes the connection's result; the stream is
            // never claimed.
            failure_ = std::move(sent);
            co_return;
        }
        // Authenticated: no longer awaiting Hello; the newest such tab takes the
        // stream and the selection, and only now listens to the pipeline.
        ctx_.awaiting_hello.release();
        // A Quiet takeover is one the budget held back; it also hides the debug record below.
        const Takeover takeover = claim_stream(ctx_.stream_claim, ctx_.peer_log.get());
        if (ctx_.mic_selection) ctx_.mic_selection->take(generation_);
        // Subscribing only now means no pipeline item is ever sent before the HelloAck and the
        // identity frames.
        pipeline_rx_ = ctx_.pipeline.subscribe();
        state_ = ConnectionState::Streaming;
        if (takeover != Takeover::Quiet) logging::debug(kConnectionTarget, "handshake → Streaming (helper owns cal in v0.3+)");
    }

    // Sends an acknowledgement when there is one; a failed send ends the connection.
    asio::awaitable<void> reply(const std::optional<HandshakeMessage>& message) {
        if (!message) co_return;
        auto st = co_await send_message(*message);
        // A failed acknowledgement ends the connection through state_, not through failure_.
        if (!st.ok()) {
            logging::warn(kConnectionTarget, fmt::format("ws send ({}) failed", message_tag(message_kind(*message))),
                          {logging::display("error", st.error().message())});
            state_ = ConnectionState::Done;
        }
    }

    asio::awaitable<Status> send_message(const HandshakeMessage& message) {
        const std::string text = serialize_handshake_message(message);
        if (auto ec = co_await write_frame(false, text)) co_return ws_send_error(ec.message());
        co_return Status{};
    }

    // One whole message, as a binary or a text frame.
    asio::awaitable<beast::error_code> write_frame(bool binary, std::string_view bytes) {
        // The stream keeps its binary flag between writes, so each write sets it.
        ws().binary(binary);
        auto [ec, n] = co_await ws().async_write(asio::buffer(bytes), use_tuple);
        co_return ec;
    }

    // ---- the pipeline ----

    asio::awaitable<void> forward_next_item() {
        auto r = pipeline_rx_.try_recv();
        switch (r.status) {
            case util::RecvStatus::Empty: co_return;
            case util::RecvStatus::Closed:
                logging::debug(kConnectionTarget, "pipeline broadcast closed; ending connection");
                state_ = ConnectionState::Done;
                co_return;
            case util::RecvStatus::Lagged:
                // Lost items are summed and only reported once per minute; the receiver itself
                // carries on.
                if (auto total = lag_.on_lag(r.skipped, LagCounter::Clock::now()))
                    logging::debug(kConnectionTarget, "pipeline broadcast lagged; dropped stale frames (60s aggregate)",
                                   {logging::num("skipped", *total)});
                co_return;
            case util::RecvStatus::Item: co_await forward(*r.item); co_return;
        }
    }

    asio::awaitable<void> forward(const analysis::PipelineMessage& item) {
        beast::error_code ec;
        std::string_view what;
        if (const auto* raw = std::get_if<analysis::RawAudioFrame>(&item)) {
            // Audio goes out as one binary frame, sidecar snapshots as text.
            const std::string frame = encode_audio_frame(*raw);
            ec = co_await write_frame(true, frame);
            what = "ws send (audio) failed";
        } else {
            auto text = encode_sidecar_frame(std::get<SidecarSnapshot>(item));
            // A sidecar that cannot be serialised is skipped; the connection keeps streaming.
            if (!text.ok()) {
                logging::warn(kConnectionTarget, "sidecar serialize failed", {logging::display("error", text.error().message())});
                co_return;
            }
            ec = co_await write_frame(false, text.value());
            what = "ws send (sidecar) failed";
        }
        // A failed write of either kind ends the connection.
        if (ec) {
            logging::warn(kConnectionTarget, what, {logging::display("error", ec.message())});
            state_ = ConnectionState::Done;
        }
    }

    ConnectionContext ctx_;
    asio::steady_timer hello_timer_;
    util::HandoffReceiver<WsEvent> inbox_;
    analysis::PipelineReceiver pipeline_rx_;
    ConnectionState state_ = ConnectionState::AwaitingHello;
    // Cleared for good when the server's eviction watch closes.
    bool eviction_open_ = true;
    bool peer_closed_ = false;  // the peer's Close frame has arrived
    bool closing_ = false;      // a Close of ours is under way
    // From the mic selection at start; 0 when there is none.
    std::uint64_t generation_ = 0;
    // Counts from construction, so the first lag report can come 60 seconds after the connection
    // starts.
    LagCounter lag_{LagCounter::Clock::now()};
    bool authenticated_ = false;  // the Hello's token was accepted
    bool story_logged_ = false;   // the budget admitted this connection's records
    bool evicted_quietly_ = false;  // evicted by a takeover the budget held back
    std::size_t requests_ = 0;    // the owner's requests so far
    // Set only by on_hello, when a HelloAck or identity send fails.
    std::optional<Status> failure_;
};

}  // namespace

std::string_view fmt_connection_state(ConnectionState s) {
    switch (s) {
        case ConnectionState::AwaitingHello: return "AwaitingHello";
        case ConnectionState::Streaming: return "Streaming";
        case ConnectionState::Done: return "Done";
    }
    // Reached only for a value outside the three named states.
    return "Done";
}

std::string helper_version_string() { return build::kVersion; }

Error ws_send_error(std::string_view library_text) { return Error(fmt::format("ws send: {}", library_text)); }

std::string close_reason_text(std::string_view text) {
    // Example: a 200-byte reason becomes its first 123 bytes, or fewer when byte 123 falls inside
    // a UTF-8 sequence.
    return std::string(util::utf8::cut(util::redact_tokens(text), 123));
}

// 1004-1006 and 1015 are reserved and 1016-2999 unassigned (the library refuses
// those itself); 5000 and above are not defined at all.
bool close_code_allowed_on_wire(std::uint16_t code) {
    // 0 stands for a Close with no code, which is always allowed.
    if (code == 0) return true;
    // Examples: 1000 and 1014 pass, 1005 and 1015 fail, 2500 fails, 3000 and 4999 pass, 5000
    // fails.
    if (code >= 3000) return code <= 4999;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

std::optional<std::uint64_t> LagCounter::on_lag(std::uint64_t n, Clock::time_point now) {
    skipped_ += n;
    // Whole seconds only: starting at t, 3 lost at t+10s returns nothing; 2 more at t+60.5s
    // returns 5 and resets the sum and the clock, while t+59.9s would still count as 59.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - last_report_).count() < 60) return std::nullopt;
    auto total = skipped_;
    skipped_ = 0;
    last_report_ = now;
    return total;
}

asio::awaitable<Status> run_connection_task(ConnectionContext ctx) {
    Connection connection(std::move(ctx));
    auto result = co_await connection.run();
    // Both records are written only when the connection's records are logged, that is once
    // authenticated or when the budget admitted it at start.
    if (connection.records_logged()) {
        if (!result.ok())
            logging::warn("corvella_sonobridge::transport::ws_server", "connection error",
                          {logging::display("error", result.error().chain_text())});
        logging::debug("corvella_sonobridge::transport::ws_server", "connection task ended");
    }
    co_return result;
}

}  // namespace cvsb::transport
