#include "transport/connection.hpp"

#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "capture/capture.hpp"
#include "analysis/mic_map.hpp"
#include "build_config.hpp"
#include "log/logging.hpp"
#include "platform/os_family.hpp"
#include "registry/mic_labels.hpp"
#include "protocol/frames.hpp"
#include "protocol/messages.hpp"
#include "transport/connection_context.hpp"
#include "transport/token.hpp"
#include "util/broadcast_async.hpp"
#include "util/ascii.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace cvsb::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using namespace protocol;

namespace {

constexpr const char* kTarget = "corvella_sonobridge::transport::connection";
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Gate = asio::experimental::channel<void(error_code)>;

// What the socket reader hands over.
struct WsEvent {
    enum class Kind : std::uint8_t { Message, End, Close, Error };
    Kind kind = Kind::Message;
    bool text = false;
    std::string payload;  // the message, or the error text
};

// State shared by the task and its three source pumps. Everything runs on one
// strand, so nothing here is locked. Each pump holds at most one event and
// waits at its gate until the task has handled it, so a source is never read
// further than the task has got, and no read is ever cancelled half-way.
struct Conn {
    Conn(ConnectionContext c, const asio::any_io_executor& ex)
        : ctx(std::move(c)), wake(ex, 1), ws_gate(ex, 1), bc_gate(ex, 1), ev_gate(ex, 1) {}

    ConnectionContext ctx;
    Gate wake;  // rung by a pump when it holds an event

    std::optional<WsEvent> ws_event;
    Gate ws_gate;

    std::optional<util::Received<audio::PipelineMessage>> bc_event;
    Gate bc_gate;

    std::optional<util::WatchEvent> ev_event;
    Gate ev_gate;

    asio::cancellation_signal bc_cancel;
    asio::cancellation_signal ev_cancel;
    bool stopping = false;

    void ring() { wake.try_send(error_code{}); }
};

// Settles the eviction doorbells of live connections when their io_context
// shuts down. Asio's channel service drops its waiters at shutdown without
// resetting the channel's state, so ringing such a doorbell later (an eviction
// sender released while the frames are torn down) completes a receive that is
// no longer there. This service is created after the doorbells' service, so it
// shuts down first: it releases the senders that ring this connection's
// doorbell while the waiter is still known. (A cancellation cannot do it: it
// would only be posted to the stopped executor.)
class ConnectionRegistry : public asio::execution_context::service {
public:
    using key_type = ConnectionRegistry;
    inline static asio::execution_context::id id;

    explicit ConnectionRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    void add(const std::shared_ptr<Conn>& c) {
        std::lock_guard lock(mu_);
        std::erase_if(live_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
        live_.push_back(c);
    }

private:
    void shutdown() override {
        std::vector<std::shared_ptr<Conn>> live;
        {
            std::lock_guard lock(mu_);
            for (auto& w : live_)
                if (auto c = w.lock()) live.push_back(std::move(c));
            live_.clear();
        }
        for (auto& c : live) {
            c->stopping = true;
            std::optional<util::WatchSender<bool>> senders[2];
            senders[0] = std::move(c->ctx.stream_claim.own_sender);
            c->ctx.stream_claim.own_sender.reset();
            if (auto slot = c->ctx.stream_claim.slot) {
                std::lock_guard lock(slot->mutex);
                senders[1] = std::move(slot->sender);
                slot->sender.reset();
            }
            // Released here, outside the slot lock: each one rings its doorbell now.
        }
    }

    std::mutex mu_;
    std::vector<std::weak_ptr<Conn>> live_;
};

asio::awaitable<void> pump_socket(std::shared_ptr<Conn> c) {
    beast::flat_buffer buffer;
    // A pump may first run after the task has already ended: it must not start a wait then.
    while (!c->stopping) {
        auto [ec, n] = co_await c->ctx.ws_stream.async_read(buffer, tuple_awaitable);
        if (c->stopping) co_return;
        WsEvent ev;
        if (ec == websocket::error::closed) {
            ev.kind = WsEvent::Kind::Close;
        } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
            ev.kind = WsEvent::Kind::End;
        } else if (ec) {
            ev.kind = WsEvent::Kind::Error;
            ev.payload = ec.message();
        } else {
            ev.text = c->ctx.ws_stream.got_text();
            ev.payload = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
        }
        bool last = ev.kind != WsEvent::Kind::Message;
        c->ws_event = std::move(ev);
        c->ring();
        if (last) co_return;
        auto [gec] = co_await c->ws_gate.async_receive(tuple_awaitable);
        if (gec || c->stopping) co_return;
    }
}

asio::awaitable<void> pump_broadcast(std::shared_ptr<Conn> c) {
    while (!c->stopping) {
        auto [ec, r] = co_await util::async_recv(c->ctx.pipeline_rx, tuple_awaitable);
        if (ec || c->stopping) co_return;
        bool closed = r.status == util::RecvStatus::Closed;
        c->bc_event = std::move(r);
        c->ring();
        if (closed) co_return;
        auto [gec] = co_await c->bc_gate.async_receive(tuple_awaitable);
        if (gec || c->stopping) co_return;
    }
}

asio::awaitable<void> pump_eviction(std::shared_ptr<Conn> c) {
    while (!c->stopping) {
        auto e = co_await c->ctx.eviction_rx.changed();
        if (e == util::WatchEvent::Cancelled || c->stopping) co_return;
        c->ev_event = e;
        c->ring();
        if (e == util::WatchEvent::Closed) co_return;
        auto [gec] = co_await c->ev_gate.async_receive(tuple_awaitable);
        if (gec || c->stopping) co_return;
    }
}

std::string join_list(const std::vector<std::uint8_t>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}
std::string join_list(const std::vector<std::int64_t>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}
std::string optional_list(const std::optional<std::vector<std::uint32_t>>& v) {
    if (!v) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < v->size(); ++i) out += (i ? ", " : "") + std::to_string((*v)[i]);
    return out + "])";
}
std::string optional_text(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string out = "Some(";
    fmt_text(*v, out);
    return out + ")";
}

// A label or zone as sent: trimmed, absent when blank.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    auto t = utf8::trim_white_space(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::vector<ChannelLabel> copy_labels(const std::shared_ptr<ChannelLabelTable>& table) {
    if (!table) return {};
    std::lock_guard lock(table->mutex);
    return table->labels;
}

// Whether an unreadable frame still names a mic-selection request.
bool names_selection_request(std::string_view text) {
    strict_json::ParseOptions opt;
    opt.refuse_duplicate_keys = false;
    auto v = strict_json::parse(text, opt);
    if (!v.ok() || v.value().kind != strict_json::Kind::Object) return false;
    const strict_json::Value* type = nullptr;
    for (const auto& m : v.value().members)
        if (m.key == "type") type = &m.value;  // a repeated key: the last one counts
    if (!type || type->kind != strict_json::Kind::String) return false;
    const std::string tag = ascii_lower(utf8::trim_white_space(type->text));
    return tag == "set_channel_map" || tag == "measure";
}

class Task {
public:
    explicit Task(std::shared_ptr<Conn> c) : c_(std::move(c)), ctx_(c_->ctx), rng_(std::random_device{}()) {}

    asio::awaitable<Status> run() {
        state_ = ConnectionState::AwaitingHello;
        n_channels_ = ctx_.channel_identities ? ctx_.channel_identities->size() : 0;
        generation_ = ctx_.mic_selection ? audio::next_selection_generation(*ctx_.mic_selection) : 0;
        logging::info(kTarget, "connection accepted",
                      {logging::text("origin", ctx_.origin), logging::num("n_channels", n_channels_)});

        while (state_ != ConnectionState::Done) {
            while (!c_->ws_event && !c_->bc_event && !c_->ev_event) co_await c_->wake.async_receive(tuple_awaitable);
            // No source has priority: start at a random one, then go round.
            const int start = static_cast<int>(rng_() % 3);
            for (int k = 0; k < 3; ++k) {
                int src = (start + k) % 3;
                if (src == 0 && c_->ev_event) {
                    co_await on_eviction();
                    break;
                }
                if (src == 1 && c_->ws_event) {
                    co_await on_socket();
                    break;
                }
                if (src == 2 && c_->bc_event) {
                    co_await on_broadcast();
                    break;
                }
            }
            if (failure_) co_return std::move(*failure_);
        }
        if (ctx_.mic_selection) audio::release_mic_selection(*ctx_.mic_selection, generation_);
        logging::info(kTarget, "connection closed");
        co_return Status{};
    }

private:
    void end() { state_ = ConnectionState::Done; }

    asio::awaitable<void> close_with(websocket::close_code code, std::string_view reason) {
        websocket::close_reason why(code);
        why.reason = close_reason_text(reason);
        auto [ec] = co_await ctx_.ws_stream.async_close(why, tuple_awaitable);
        (void)ec;  // the connection ends either way
    }

    // Takes the message by value: braced temporaries in co_await expressions are
    // not safe with every compiler we build on.
    asio::awaitable<Status> send_message(HandshakeMessage m) {
        std::string text = serialize_handshake_message(m);
        ctx_.ws_stream.text(true);
        auto [ec, n] = co_await ctx_.ws_stream.async_write(asio::buffer(text), tuple_awaitable);
        if (ec) co_return ws_send_error(ec.message());
        co_return Status{};
    }

    // ---- source 0 ----
    asio::awaitable<void> on_eviction() {
        auto e = *c_->ev_event;
        c_->ev_event.reset();
        if (e == util::WatchEvent::Closed) co_return;  // the server is gone: nobody can evict us now
        if (ctx_.eviction_rx.current()) {
            logging::info(kTarget, "evicted — a newer portal tab took the stream");
            co_await close_with(websocket::close_code::try_again_later, "replaced by a newer tab");
            end();
            co_return;
        }
        c_->ev_gate.try_send(error_code{});
    }

    // ---- source 1 ----
    asio::awaitable<void> on_socket() {
        WsEvent ev = std::move(*c_->ws_event);
        c_->ws_event.reset();
        switch (ev.kind) {
            case WsEvent::Kind::End:
                logging::debug(kTarget, "ws closed by client");
                end();
                co_return;
            case WsEvent::Kind::Close:
                logging::debug(kTarget, "ws Close frame received");
                end();
                co_return;
            case WsEvent::Kind::Error:
                logging::warn(kTarget, "ws recv error; closing", {logging::display("error", ev.payload)});
                end();
                co_return;
            case WsEvent::Kind::Message: break;
        }
        // Pings are answered by the WebSocket layer with the same payload;
        // binary frames from the portal are ignored.
        if (ev.text) co_await on_text(ev.payload);
        if (state_ != ConnectionState::Done && !failure_) c_->ws_gate.try_send(error_code{});
    }

    asio::awaitable<void> on_text(const std::string& text) {
        auto read = deserialize_handshake_message(text);
        if (!read.ok()) {
            const std::string& why = read.error().message();
            if (names_selection_request(text)) {
                logging::warn(kTarget, "malformed mic-selection message; widening to the full array",
                              {logging::display("error", why)});
                if (ctx_.mic_selection) audio::widen_mic_selection(*ctx_.mic_selection, generation_);
            } else {
                logging::warn(kTarget, "failed to parse handshake message", {logging::display("error", why)});
            }
            co_return;
        }
        const HandshakeMessage& msg = read.value();
        const bool streaming = state_ == ConnectionState::Streaming;
        switch (message_kind(msg)) {
            case MessageKind::Hello:
                if (streaming) break;
                co_await on_hello(std::get<Hello>(msg.value));
                co_return;
            case MessageKind::CalUpdate:
                logging::debug(kTarget, "CalUpdate received but ignored — helper owns cal in v0.3+",
                               {logging::num("channel", std::get<CalUpdate>(msg.value).curve.channel)});
                co_return;
            case MessageKind::Start:
                if (!streaming) break;
                if (std::get<Start>(msg.value).mode == StartMode::SynthesizedAverage) {
                    std::string mode;
                    fmt_start_mode(StartMode::SynthesizedAverage, mode);
                    logging::warn(kTarget, "v1.0 only supports hybrid_light; ignoring mode tag",
                                  {logging::structural("mode", mode)});
                }
                co_return;
            case MessageKind::SetChannelMap:
                if (!streaming) break;
                co_await on_channel_map(std::get<ChannelMap>(msg.value));
                co_return;
            case MessageKind::Measure:
                if (!streaming) break;
                co_await on_measure(std::get<Measure>(msg.value));
                co_return;
            case MessageKind::SetLiveZone:
                if (!streaming) break;
                co_await on_live_zone(std::get<SetLiveZone>(msg.value));
                co_return;
            case MessageKind::Stop:
                if (!streaming) break;
                logging::debug(kTarget, "portal sent Stop; closing");
                end();
                co_return;
            default: break;
        }
        logging::warn(kTarget, "unexpected handshake message in state",
                      {logging::structural("s", fmt_connection_state(state_)),
                       logging::structural("msg", diagnostic_form(msg))});
    }

    asio::awaitable<void> on_hello(const Hello& hello) {
        auto verdict =
            verify_install_token(hello.jwt, ctx_.jwt_public_key_pem, ctx_.install_token, ctx_.portal_issuer);
        if (auto* refused = std::get_if<AuthError>(&verdict)) {
            std::string why = refused->text();
            logging::warn(kTarget, "JWT verification failed; closing", {logging::display("error", why)});
            co_await close_with(websocket::close_code::policy_error, why);
            end();
            co_return;
        }

        HelloAck ack;
        ack.helper_version = helper_version_string();
        ack.n_channels = static_cast<std::uint8_t>(n_channels_);
        ack.sample_rate = audio::kCaptureSampleRate;
        ack.os_family = platform::os_family_name();
        if (ctx_.open_failures) ack.open_failures = *ctx_.open_failures;
        HandshakeMessage ack_msg{std::move(ack)};
        if (auto st = co_await send_message(std::move(ack_msg)); !st.ok()) {
            failure_ = std::move(st);
            co_return;
        }

        const auto labels = copy_labels(ctx_.mic_labels);
        for (std::size_t i = 0; i < n_channels_; ++i) {
            HandshakeMessage frame{identity_frame(i, labels)};
            if (auto st = co_await send_message(std::move(frame)); !st.ok()) {
                failure_ = std::move(st);
                co_return;
            }
        }

        // Newest authenticated tab wins: only now is the previous stream evicted.
        claim_stream(ctx_.stream_claim);
        if (ctx_.mic_selection) audio::take_mic_selection(*ctx_.mic_selection, generation_);
        state_ = ConnectionState::Streaming;
        logging::debug(kTarget, "handshake → Streaming (helper owns cal in v0.3+)");
    }

    ChannelIdentityFrame identity_frame(std::size_t i, const std::vector<ChannelLabel>& labels) const {
        const auto& d = (*ctx_.channel_identities)[i];
        ChannelIdentityFrame f;
        f.channel = d.channel;
        f.device_uid = d.device_uid;
        f.vendor = d.vendor;
        f.product = d.product;
        f.serial = d.serial;
        if (i < labels.size()) {
            f.label = trimmed(labels[i].label);
            f.reference = labels[i].reference;
            f.zone = trimmed(labels[i].zone);
        }
        f.mic_id = d.mic_id;
        const audio::SlotStatus* slot = nullptr;
        if (ctx_.slot_statuses && i < ctx_.slot_statuses->size()) slot = (*ctx_.slot_statuses)[i].get();
        const bool absent = slot && slot->state.load() == audio::kSlotAbsent;
        f.identity_state = absent ? "absent" : (d.mic_id ? "bound" : "unbound");
        f.os_name = d.device_uid;
        f.silent = slot && !absent && slot->silent.load();
        return f;
    }

    asio::awaitable<void> on_channel_map(ChannelMap map) {
        const std::size_t declared = map.map.size();
        auto out = ctx_.mic_selection ? audio::apply_channel_map(*ctx_.mic_selection, generation_, std::move(map))
                                      : std::nullopt;
        if (!out) {
            logging::warn(kTarget,
                          "set_channel_map refused (over the entry cap, or this connection no longer owns the "
                          "selection); array stays whole",
                          {logging::num("declared", declared), logging::num("cap", audio::kMaxMapEntries)});
            co_return;
        }
        logging::info(kTarget, "channel map set; per-mic 1/12-oct + active_mics now ride the sidecar",
                      {logging::num("dsp_channels", out->channels_mapped), logging::num("dropped_keys", out->dropped_keys),
                       logging::structural("reference", optional_list(out->reference))});
        HandshakeMessage reply{ChannelMapAck{out->channels_mapped, out->fell_back, out->resolved_mics}};
        auto st = co_await send_message(std::move(reply));
        if (!st.ok()) {
            logging::warn(kTarget, "ws send (channel_map_ack) failed", {logging::display("error", st.error().message())});
            end();
        }
    }

    asio::awaitable<void> on_measure(const Measure& m) {
        auto res = ctx_.mic_selection ? audio::apply_measure(*ctx_.mic_selection, generation_, m.channels)
                                      : std::nullopt;
        if (!res) {
            logging::warn(kTarget, "measure ignored — this connection no longer owns the selection");
            co_return;
        }
        if (!res->unknown_channels.empty())
            logging::warn(kTarget, "measure: DSP channel(s) absent from the stored map; measuring what resolved",
                          {logging::structural("unknown", join_list(res->unknown_channels))});
        if (res->fell_back) {
            std::string request;
            fmt_measure_channels(m.channels, request);
            logging::info(kTarget, "measure resolved to the full array (fail-open)",
                          {logging::structural("request", request)});
        }
        auto resolved = audio::selected_indices(res->mask);
        logging::info(kTarget, "mic mask applied", {logging::structural("resolved_mics", join_list(resolved))});
        HandshakeMessage reply{MeasureAck{res->requested, resolved, res->fell_back, res->unknown_channels}};
        auto st = co_await send_message(std::move(reply));
        if (!st.ok()) {
            logging::warn(kTarget, "ws send (measure_ack) failed", {logging::display("error", st.error().message())});
            end();
        }
    }

    asio::awaitable<void> on_live_zone(const SetLiveZone& req) {
        std::vector<std::optional<std::string>> zones;
        for (const auto& l : copy_labels(ctx_.mic_labels)) zones.push_back(l.zone);  // label lock released here
        SetLiveZoneAck ack;
        auto* sel = ctx_.mic_selection.get();
        auto out = sel ? audio::apply_live_zone(*sel, generation_, req.zone, zones)
                       : audio::LiveZoneOutcome{audio::LiveZoneOutcome::Kind::NotOwner, {}, {}, {}};
        const std::string zone_form = optional_text(req.zone);
        switch (out.kind) {
            case audio::LiveZoneOutcome::Kind::Applied:
                logging::info(kTarget, "live zone set",
                              {logging::structural("zone", zone_form), logging::structural("live", join_list(out.live)),
                               logging::structural("muted", join_list(out.muted))});
                ack = SetLiveZoneAck{req.zone, out.live, out.muted, std::nullopt};
                break;
            case audio::LiveZoneOutcome::Kind::NoMicTagged:
                logging::warn(kTarget, "set_live_zone refused",
                              {logging::structural("zone", zone_form), logging::display("error", out.error)});
                ack.error = out.error;
                break;
            case audio::LiveZoneOutcome::Kind::NotOwner:
                logging::warn(kTarget, "set_live_zone refused: connection no longer owns the selection",
                              {logging::structural("zone", zone_form)});
                ack.error = audio::make_selection_lost_message();
                break;
        }
        if (out.kind != audio::LiveZoneOutcome::Kind::Applied && sel) {
            ack.zone = audio::read_live_zone(*sel);
            std::tie(ack.live, ack.muted) = audio::split_live_mask(*sel);
        }
        HandshakeMessage reply{std::move(ack)};
        auto st = co_await send_message(std::move(reply));
        if (!st.ok()) {
            logging::warn(kTarget, "ws send (set_live_zone_ack) failed",
                          {logging::display("error", st.error().message())});
            end();
        }
    }

    // ---- source 2 ----
    asio::awaitable<void> on_broadcast() {
        auto r = std::move(*c_->bc_event);
        c_->bc_event.reset();
        switch (r.status) {
            case util::RecvStatus::Closed:
                logging::debug(kTarget, "pipeline broadcast closed; ending connection");
                end();
                co_return;
            case util::RecvStatus::Lagged:
                if (auto total = lag_.on_lag(r.skipped, LagCounter::Clock::now()))
                    logging::debug(kTarget, "pipeline broadcast lagged; dropped stale frames (60s aggregate)",
                                   {logging::num("skipped", *total)});
                break;
            case util::RecvStatus::Item:
                if (state_ == ConnectionState::Streaming && r.item) co_await forward(*r.item);
                break;
            case util::RecvStatus::Empty: break;
        }
        if (state_ != ConnectionState::Done) c_->bc_gate.try_send(error_code{});
    }

    asio::awaitable<void> forward(const audio::PipelineMessage& item) {
        if (const auto* raw = std::get_if<audio::RawAudioFrame>(&item)) {
            std::string frame = encode_audio_frame(*raw);
            ctx_.ws_stream.binary(true);
            auto [ec, n] = co_await ctx_.ws_stream.async_write(asio::buffer(frame), tuple_awaitable);
            if (ec) {
                logging::warn(kTarget, "ws send (audio) failed", {logging::display("error", ec.message())});
                end();
            }
            co_return;
        }
        auto text = encode_sidecar_frame(std::get<SidecarSnapshot>(item));
        if (!text.ok()) {
            logging::warn(kTarget, "sidecar serialize failed", {logging::display("error", text.error().message())});
            co_return;
        }
        ctx_.ws_stream.text(true);
        auto [ec, n] = co_await ctx_.ws_stream.async_write(asio::buffer(text.value()), tuple_awaitable);
        if (ec) {
            logging::warn(kTarget, "ws send (sidecar) failed", {logging::display("error", ec.message())});
            end();
        }
    }

    std::shared_ptr<Conn> c_;
    ConnectionContext& ctx_;
    std::minstd_rand rng_;
    ConnectionState state_ = ConnectionState::AwaitingHello;
    std::size_t n_channels_ = 0;
    std::uint64_t generation_ = 0;
    LagCounter lag_{LagCounter::Clock::now()};
    std::optional<Status> failure_;
};

}  // namespace

std::string_view fmt_connection_state(ConnectionState s) {
    switch (s) {
        case ConnectionState::AwaitingHello: return "AwaitingHello";
        case ConnectionState::Streaming: return "Streaming";
        case ConnectionState::Done: return "Done";
    }
    return "Done";
}

std::string helper_version_string() { return build::kVersion; }

Error ws_send_error(std::string_view library_text) { return Error(fmt::format("ws send: {}", library_text)); }

std::string close_reason_text(std::string_view text) { return std::string(utf8::cut(text, 123)); }

std::optional<std::uint64_t> LagCounter::on_lag(std::uint64_t n, Clock::time_point now) {
    skipped_ += n;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - last_report_).count() < 60) return std::nullopt;
    auto total = skipped_;
    skipped_ = 0;
    last_report_ = now;
    return total;
}

asio::awaitable<Status> connection_task(ConnectionContext ctx) {
    // Every coroutine of this connection runs on one strand.
    auto strand = asio::make_strand(ctx.ws_stream.get_executor());
    auto c = std::make_shared<Conn>(std::move(ctx), strand);
    asio::use_service<ConnectionRegistry>(asio::query(strand, asio::execution::context)).add(c);
    asio::co_spawn(strand, pump_socket(c), asio::detached);
    asio::co_spawn(strand, pump_broadcast(c), asio::bind_cancellation_slot(c->bc_cancel.slot(), asio::detached));
    asio::co_spawn(strand, pump_eviction(c), asio::bind_cancellation_slot(c->ev_cancel.slot(), asio::detached));

    Task task(c);
    Status result = co_await asio::co_spawn(strand, task.run(), asio::use_awaitable);

    // Stop the pumps; the last of them releases the receivers and the socket.
    co_await asio::post(strand, asio::use_awaitable);
    c->stopping = true;
    c->bc_cancel.emit(asio::cancellation_type::terminal);
    c->ev_cancel.emit(asio::cancellation_type::terminal);
    c->ws_gate.close();
    c->bc_gate.close();
    c->ev_gate.close();
    error_code ignored;
    beast::get_lowest_layer(c->ctx.ws_stream).socket().close(ignored);
    co_return result;
}

asio::awaitable<void> run_connection_task(ConnectionContext ctx) {
    auto result = co_await connection_task(std::move(ctx));
    if (!result.ok())
        logging::warn("corvella_sonobridge::transport::ws_server", "connection error",
                      {logging::display("error", result.error().chain_text())});
    logging::debug("corvella_sonobridge::transport::ws_server", "connection task ended");
}

}  // namespace cvsb::transport
