// The connection task over a real loopback WebSocket: a Beast client plays the
// portal against run_connection_task, with tokens signed by a key made at test time.
#include "log/logging.hpp"
#include "platform/os_family.hpp"
#include "transport/connection.hpp"

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "capture/capture.hpp"
#include "analysis/mic_map.hpp"
#include "analysis/pipeline.hpp"
#include "registry/mic_labels.hpp"
#include "support/log_text.hpp"
#include "support/shared_cell.hpp"
#include "support/test_tokens.hpp"
#include "transport/connection_context.hpp"
#include "transport/test_network.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
namespace tt = cvsb::testing;

namespace cvsb::transport {

namespace {

constexpr const char* kIssuer = "https://portal.test";
constexpr const char* kInstall = "00112233445566778899aabbccddeeff";
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

const tt::TestKeyPair& test_key() {
    static const tt::TestKeyPair key = tt::make_rsa_key_pair();
    return key;
}

std::string hello(std::string_view install = kInstall) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto jwt = tt::sign_token(
        test_key(), tt::claims_json(kIssuer, "corvella-sonobridge", now.count() + 300, now.count(), install));
    return R"({"type":"hello","client_version":"portal-test","jwt":")" + jwt + R"("})";
}

// One frame as the portal sees it, or how the stream ended.
struct Frame {
    bool text = false;
    std::string data;
    bool closed = false;  // a Close frame arrived
    std::uint16_t code = 0;
    std::string reason;
    std::string error;  // the stream ended without a Close frame

    nlohmann::json json() const { return nlohmann::json::parse(data); }
    std::string type() const { return text ? json().value("type", "") : (closed ? "close" : "binary"); }
};

struct Portal {
    explicit Portal(asio::io_context& ioc) : ws(ioc) {
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
        });
    }
    asio::awaitable<void> open(std::uint16_t port) {
        co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                           asio::use_awaitable);
        co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
    }
    asio::awaitable<void> send(std::string text) {
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    }
    asio::awaitable<Frame> next() {
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
        Frame f;
        if (ec == websocket::error::closed) {
            f.closed = true;
            f.code = ws.reason().code;
            f.reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        } else if (ec) {
            f.error = ec.message();
        } else {
            f.text = ws.got_text();
            f.data = beast::buffers_to_string(buf.data());
        }
        co_return f;
    }
    // The next text frame of the given type, skipping streamed frames.
    asio::awaitable<Frame> next_of(std::string_view type) {
        for (;;) {
            Frame f = co_await next();
            if (!f.text || f.type() != "sidecar_frame" || type == "sidecar_frame") co_return f;
        }
    }

    websocket::stream<beast::tcp_stream> ws;
    std::vector<std::string> pongs;
};

// The program's side: accepts portal connections and runs run_connection_task on
// each, with shared selection, labels, broadcast and stream-owner slot.
struct Program {
    explicit Program(std::size_t n_channels) : acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        auto [sender, first_rx] = util::make_broadcast<analysis::PipelineMessage>(analysis::BROADCAST_CAPACITY);
        tx = std::move(sender);
        selection = analysis::new_mic_selection(n_channels);
        labels = std::make_shared<registry::ChannelLabelTable>(std::vector<registry::ChannelLabel>(n_channels));
        auto descs = std::make_shared<std::vector<capture::ChannelDescriptor>>();
        auto slots = std::make_shared<std::vector<std::shared_ptr<capture::SlotStatus>>>();
        for (std::size_t i = 0; i < n_channels; ++i) {
            capture::ChannelDescriptor d;
            d.device_uid = "Mic " + std::to_string(i) + "#ch0";
            d.product = "Mic " + std::to_string(i);
            d.channel = static_cast<std::uint8_t>(i);
            descs->push_back(d);
            slots->push_back(std::make_shared<capture::SlotStatus>());
        }
        descriptors = descs;
        slot_statuses = slots;
    }

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    // Accepts `count` connections; results land in `results` in accept order.
    asio::awaitable<void> serve(std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            auto sock = co_await acceptor.async_accept(asio::make_strand(ioc), asio::use_awaitable);
            WsStream ws(beast::tcp_stream(std::move(sock)));
            co_await ws.async_accept(asio::use_awaitable);
            auto [evict_tx, evict_rx] = util::make_watch<bool>(false);
            ConnectionContext ctx{
                std::move(ws),
                test_key().public_pem,
                kInstall,
                "https://portal.test",
                descriptors,
                tx.subscriber(),
                std::move(evict_rx),
                selection,
                labels,
                slot_statuses,
                std::make_shared<const std::vector<protocol::OpenFailureFrame>>(open_failures),
                kIssuer,
                StreamClaim{owner_slot, std::move(evict_tx)},
                {},
                hello_time_limit,
                peer_log,
            };
            results.emplace_back();
            const std::size_t index = results.size() - 1;
            auto ex = ctx.ws_stream.get_executor();
            asio::co_spawn(
                ex,
                [this, index, c = std::move(ctx)]() mutable -> asio::awaitable<void> {
                    results[index] = co_await run_connection_task(std::move(c));
                },
                asio::detached);
        }
    }

    // Runs the scenario to its end (or fails after a generous bound).
    void run(std::function<asio::awaitable<void>()> scenario, std::size_t connections) {
        bool done = false;
        asio::co_spawn(ioc, serve(connections), asio::detached);
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                co_await scenario();
                done = true;
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        while (!done && ioc.run_for(std::chrono::seconds(20)) > 0) {
        }
        ASSERT_TRUE(done) << "scenario did not finish";
        // Let the tasks finish their end-of-connection steps.
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(200));
    }

    analysis::SelectionState selection_state() { return selection->snapshot(); }

    // The connection subscribes to the pipeline right after it takes the
    // selection, once its last identity frame is written: an item sent before
    // that finds no receiver.
    asio::awaitable<void> until_owner(std::uint64_t generation) {
        for (int i = 0; i < 5000 && selection_state().owner != generation; ++i) {
            asio::steady_timer tick(ioc, std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
        }
    }

    asio::io_context ioc;
    tcp::acceptor acceptor;
    analysis::PipelineSender tx;
    analysis::MicSelectionHandle selection;
    std::shared_ptr<registry::ChannelLabelTable> labels;
    capture::SharedDescriptors descriptors;
    capture::SharedSlotStatuses slot_statuses;
    std::vector<protocol::OpenFailureFrame> open_failures;
    std::shared_ptr<StreamOwnerSlot> owner_slot = std::make_shared<StreamOwnerSlot>();
    std::chrono::milliseconds hello_time_limit{10000};
    std::shared_ptr<PeerLog> peer_log = std::make_shared<PeerLog>();
    std::vector<std::optional<Status>> results;
};

protocol::SidecarSnapshot small_sidecar() {
    protocol::SidecarSnapshot s;
    s.per_band_avg = {-120.0f};
    s.transient.peak_dbfs = {NAN};
    s.sample_rate = 48000;
    s.n_channels = 3;
    s.seq = 5;
    return s;
}

}  // namespace

TEST(ConnectionTask, HelloThenStreamingAndSelectionRequests) {
    Program prog(3);
    testing::edit_cell(*prog.labels, [](auto& l) {
        l[0] = registry::ChannelLabel{std::string("  Front  "), std::string(" Lane 1 "), true};
        l[1] = registry::ChannelLabel{std::string("   "), std::string("Lane 2:L"), false};
    });
    // Channel 1 is bound and silent; channel 2's slot is absent (and silent, which must not show).
    auto descs = std::make_shared<std::vector<capture::ChannelDescriptor>>(*prog.descriptors);
    (*descs)[1].mic_id = "mic-1";
    prog.descriptors = descs;
    (*prog.slot_statuses)[1]->silent = true;
    (*prog.slot_statuses)[2]->state = capture::kSlotAbsent;
    (*prog.slot_statuses)[2]->silent = true;
    prog.open_failures = {protocol::OpenFailureFrame{1, "Gone Mic", "not connected"}};

    cvsb::logging::start_capture();
    prog.run(
        [&]() -> asio::awaitable<void> {
            Portal portal(prog.ioc);
            co_await portal.open(prog.port());

            // Before Hello: requests are refused and streamed items dropped.
            co_await portal.send(R"({"type":"measure","channels":[0]})");
            prog.tx.send(analysis::RawAudioFrame{});
            co_await portal.send(hello());

            Frame ack = co_await portal.next();
            EXPECT_EQ(ack.data,
                      R"({"type":"hello_ack","helper_version":")" + std::string(build::kVersion) +
                          R"(","n_channels":3,"sample_rate":48000,"os_family":")" +
                  platform::os_family_name() +
                  R"(","open_failures":[{"slot":1,"os_name":"Gone Mic","reason":"not connected"}]})");
            Frame id0 = co_await portal.next();
            EXPECT_EQ(id0.data,
                      R"({"type":"channel_identity_frame","channel":0,"device_uid":"Mic 0#ch0","vendor":null,"product":"Mic 0","serial":null,"label":"Front","reference":true,"identity_state":"unbound","os_name":"Mic 0#ch0","zone":"Lane 1"})");
            Frame id1 = co_await portal.next();
            EXPECT_EQ(id1.data,
                      R"({"type":"channel_identity_frame","channel":1,"device_uid":"Mic 1#ch0","vendor":null,"product":"Mic 1","serial":null,"mic_id":"mic-1","identity_state":"bound","os_name":"Mic 1#ch0","silent":true,"zone":"Lane 2:L"})");
            Frame id2 = co_await portal.next();
            EXPECT_EQ(id2.json()["identity_state"], "absent");
            EXPECT_FALSE(id2.json().contains("silent"));

            // Streaming: one binary frame per raw item, one text frame per sidecar.
            analysis::RawAudioFrame raw;
            raw.seq = 258;
            raw.samples[0] = 0.5f;
            co_await prog.until_owner(1);
            prog.tx.send(raw);
            Frame audio_frame = co_await portal.next();
            EXPECT_FALSE(audio_frame.text);
            EXPECT_EQ(audio_frame.data.size(), 520u);
            EXPECT_EQ(std::memcmp(audio_frame.data.data(), "\x02\x01\0\0\0\0\0\0", 8), 0);
            prog.tx.send(small_sidecar());
            Frame side = co_await portal.next();
            EXPECT_EQ(side.type(), "sidecar_frame");
            EXPECT_NE(side.data.find(R"("peak_dbfs":[null])"), std::string::npos);

            EXPECT_EQ(prog.selection_state().owner, 1u);

            // Measure before any channel map falls back; a map then narrows it.
            co_await portal.send(R"({"type":"measure","channels":[2]})");
            EXPECT_EQ((co_await portal.next()).data,
                      R"({"type":"measure_ack","requested":[2],"resolved_mics":[0,1,2],"fell_back":true,"unknown_channels":[]})");
            co_await portal.send(R"({"type":"set_channel_map","map":{"2":[1]}})");
            EXPECT_EQ((co_await portal.next()).data,
                      R"({"type":"channel_map_ack","channels_mapped":1,"fell_back":false,"resolved_mics":[1]})");

            // 65 entries: refused without an acknowledgement.
            std::string big = R"({"type":"set_channel_map","map":{)";
            for (int i = 0; i < 65; ++i) big += (i ? "," : "") + ("\"" + std::to_string(i) + "\":[0]");
            co_await portal.send(big + "}}");
            co_await portal.send(R"({"type":"measure","channels":[2,7]})");
            EXPECT_EQ((co_await portal.next()).data,
                      R"({"type":"measure_ack","requested":[2,7],"resolved_mics":[1],"fell_back":false,"unknown_channels":[7]})");

            // Live zone, tagged and untagged.
            co_await portal.send(R"({"type":"set_live_zone","zone":"lane 1"})");
            EXPECT_EQ((co_await portal.next()).data,
                      R"({"type":"set_live_zone_ack","zone":"lane 1","live":[0],"muted":[1,2]})");
            co_await portal.send(R"({"type":"set_live_zone","zone":"Stage"})");
            EXPECT_EQ((co_await portal.next()).data,
                      R"({"type":"set_live_zone_ack","zone":"lane 1","live":[0],"muted":[1,2],"error":"no mic is tagged for zone \"Stage\""})");

            // A malformed measure widens the owner's selection; other junk is only logged.
            co_await portal.send(R"({"type":" MEASURE ","channels":[2]})");
            co_await portal.send(R"(not json)");
            co_await portal.send(hello());  // a second Hello is not checked again
            co_await portal.ws.async_ping("abc", asio::use_awaitable);
            portal.ws.binary(true);
            co_await portal.ws.async_write(asio::buffer(std::string("\x01\x02")), asio::use_awaitable);
            co_await portal.send(R"({"type":"set_live_zone","zone":null})");
            EXPECT_EQ((co_await portal.next()).data,
                      R"({"type":"set_live_zone_ack","zone":null,"live":[0,1,2],"muted":[]})");
            EXPECT_EQ(portal.pongs, std::vector<std::string>{"abc"});
            auto st = prog.selection_state();
            EXPECT_EQ(st.measure_mask, (std::vector<std::uint8_t>{1, 1, 1}));
            EXPECT_TRUE(st.channel_map.has_value());

            // Stop ends the connection without a Close frame.
            co_await portal.send(R"({"type":"stop"})");
            Frame end = co_await portal.next();
            EXPECT_FALSE(end.closed);
            EXPECT_FALSE(end.error.empty());
        },
        1);
    std::string log = cvsb::logging::end_capture();

    ASSERT_EQ(prog.results.size(), 1u);
    ASSERT_TRUE(prog.results[0].has_value());
    EXPECT_TRUE(prog.results[0]->ok());
    auto st = prog.selection_state();
    EXPECT_EQ(st.owner, 0u) << "released at the end";
    EXPECT_FALSE(st.channel_map);

    for (const char* line : {
             "connection accepted origin=\"https://portal.test\" n_channels=3",
             "unexpected handshake message in state s=AwaitingHello msg=Measure(Measure { channels: List([Int(0)]) })",
             "handshake → Streaming",
             "malformed mic-selection message; widening to the full array error=unknown variant ` MEASURE `",
             "failed to parse handshake message error=expected ident at line 1 column 2",
             "unexpected handshake message in state s=Streaming msg=Hello(Hello { client_version: \"portal-test\", "
             "jwt: [redacted] })",
             "set_channel_map refused (over the entry cap, or this connection no longer owns the selection); "
             "array stays whole declared=65 cap=64",
             "measure: DSP channel(s) absent from the stored map; measuring what resolved unknown=[7]",
             "measure resolved to the full array (fail-open) request=List([Int(2)])",
             "live zone set zone=Some(\"lane 1\") live=[0] muted=[1, 2]",
             "set_live_zone refused zone=Some(\"Stage\") error=no mic is tagged for zone \"Stage\"",
             "portal sent Stop; closing",
             "connection closed",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log ---\n" << log;
    EXPECT_EQ(log.find("eyJ"), std::string::npos) << "no part of a token reaches the log";
    EXPECT_LT(log.find("portal sent Stop; closing"), log.find("connection closed"));
}

TEST(ConnectionTask, RefusedTokenGetsOneCloseWithTheReason) {
    Program prog(2);
    std::string long_header_jwt =
        tt::sign_token(test_key(), tt::claims_json(kIssuer, "corvella-sonobridge", 1, 1, kInstall),
                            R"({"alg":"none"})");
    prog.run(
        [&]() -> asio::awaitable<void> {
            struct Case {
                std::string hello;
                std::string reason;
            };
            const std::vector<Case> cases = {
                {hello("00112233445566778899AABBCCDDEEFF"),
                 "JWT install_token does not match helper's bundled install_token"},
                // The unknown-algorithm text is longer than a close reason may be: it is cut.
                {R"({"type":"hello","client_version":"x","jwt":")" + long_header_jwt + R"("})",
                 std::string("invalid JWT: JSON error: unknown variant `none`, expected one of `HS256`, `HS384`, "
                             "`HS512`, `ES256`, `ES384`, `RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, "
                             "`EdDSA` at line 1 column 13")
                     .substr(0, 123)},
            };
            for (const auto& c : cases) {
                Portal portal(prog.ioc);
                co_await portal.open(prog.port());
                co_await portal.send(c.hello);
                Frame f = co_await portal.next();
                EXPECT_TRUE(f.closed) << f.data;
                EXPECT_EQ(f.code, 1008);
                EXPECT_EQ(f.reason, c.reason);
            }
        },
        2);
    EXPECT_EQ(prog.selection_state().owner, 0u);
    for (auto& r : prog.results) EXPECT_TRUE(r && r->ok());
}

TEST(ConnectionTask, NewestAuthenticatedTabWins) {
    Program prog(2);
    prog.run(
        [&]() -> asio::awaitable<void> {
            Portal first(prog.ioc);
            co_await first.open(prog.port());
            co_await first.send(hello());
            for (int i = 0; i < 3; ++i) co_await first.next();  // hello_ack + 2 identity frames

            // A tab with a bad token evicts nobody.
            Portal forged(prog.ioc);
            co_await forged.open(prog.port());
            co_await forged.send(hello("not-our-install-token"));
            EXPECT_EQ((co_await forged.next()).code, 1008);
            prog.tx.send(small_sidecar());
            EXPECT_EQ((co_await first.next()).type(), "sidecar_frame");

            // An authenticated tab takes the stream: the first gets Close 1013.
            Portal second(prog.ioc);
            co_await second.open(prog.port());
            co_await second.send(hello());
            for (int i = 0; i < 3; ++i) co_await second.next();
            Frame evicted = co_await first.next_of("close");
            EXPECT_TRUE(evicted.closed);
            EXPECT_EQ(evicted.code, 1013);
            EXPECT_EQ(evicted.reason, "replaced by a newer tab");

            // The new owner's requests are served; the first tab's end left them alone.
            co_await second.send(R"({"type":"set_live_zone","zone":null})");
            EXPECT_EQ((co_await second.next_of("set_live_zone_ack")).type(), "set_live_zone_ack");
            EXPECT_EQ(prog.selection_state().owner, 3u);

            // The server stops: the eviction signal closes without firing and the
            // connection streams on until the pipeline closes.
            prog.owner_slot->close();
            asio::steady_timer settle(prog.ioc, std::chrono::milliseconds(20));  // the closed signal is seen first
            co_await settle.async_wait(asio::use_awaitable);
            prog.tx.send(small_sidecar());
            EXPECT_EQ((co_await second.next()).type(), "sidecar_frame");
            prog.tx = analysis::PipelineSender{};
            Frame end = co_await second.next();
            EXPECT_FALSE(end.closed);
        },
        3);
    ASSERT_EQ(prog.results.size(), 3u);
    for (auto& r : prog.results) EXPECT_TRUE(r && r->ok());
    EXPECT_EQ(prog.selection_state().owner, 0u);
}

TEST(ConnectionTask, IgnoredMessagesAndRequestsFromANonOwner) {
    Program prog(2);
    testing::edit_cell(*prog.labels, [](auto& l) {
        l[0].zone = "A";
        l[1].zone = "B";
    });
    cvsb::logging::start_capture();
    prog.run(
        [&]() -> asio::awaitable<void> {
            Portal portal(prog.ioc);
            co_await portal.open(prog.port());
            // Before Hello: a curve is only logged, a start is out of turn.
            co_await portal.send(R"({"type":"cal_update","curve":{"channel":4,"points":[]}})");
            co_await portal.send(R"({"type":"start","mode":"hybrid_light"})");
            co_await portal.send(hello());
            EXPECT_EQ((co_await portal.next()).type(), "hello_ack");
            for (int i = 0; i < 2; ++i) EXPECT_EQ((co_await portal.next()).type(), "channel_identity_frame");

            co_await portal.send(R"({"type":"start","mode":"synthesized_average"})");
            co_await portal.send(R"({"type":"cal_update","curve":{"channel":1,"points":[]}})");
            co_await portal.send(R"({"type":"set_live_zone","zone":"a"})");
            EXPECT_EQ((co_await portal.next()).data, R"({"type":"set_live_zone_ack","zone":"a","live":[0],"muted":[1]})");

            // A newer connection takes the selection: map and measure get no
            // acknowledgement, a live zone gets the zone and masks in force.
            prog.selection->take(99);
            co_await portal.send(R"({"type":"set_channel_map","map":{"1":[1]}})");
            co_await portal.send(R"({"type":"measure","channels":[1]})");
            co_await portal.send(R"({"type":"set_live_zone","zone":"B"})");
            EXPECT_EQ((co_await portal.next()).data,
                      R"({"type":"set_live_zone_ack","zone":"a","live":[0],"muted":[1],"error":"this connection no longer owns the mic selection"})");

            co_await portal.ws.async_close(websocket::close_code::normal, asio::use_awaitable);
        },
        1);
    std::string log = cvsb::logging::end_capture();

    ASSERT_EQ(prog.results.size(), 1u);
    ASSERT_TRUE(prog.results[0].has_value());
    EXPECT_TRUE(prog.results[0]->ok());
    auto st = prog.selection_state();
    EXPECT_EQ(st.owner, 99u) << "the end of a former owner leaves the selection alone";
    EXPECT_EQ(st.live_zone, std::optional<std::string>("a"));
    EXPECT_FALSE(st.channel_map);

    for (const char* line : {
             "CalUpdate received but ignored — helper owns cal in v0.3+ channel=4",
             "unexpected handshake message in state s=AwaitingHello msg=Start(Start { mode: HybridLight })",
             "v1.0 only supports hybrid_light; ignoring mode tag mode=SynthesizedAverage",
             "CalUpdate received but ignored — helper owns cal in v0.3+ channel=1",
             "set_channel_map refused (over the entry cap, or this connection no longer owns the selection); "
             "array stays whole declared=1 cap=64",
             "measure ignored — this connection no longer owns the selection",
             "set_live_zone refused: connection no longer owns the selection zone=Some(\"B\")",
             "ws Close frame received",
             "connection closed",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log ---\n" << log;
    EXPECT_EQ(log.find("mic mask applied"), std::string::npos);
}

TEST(ConnectionTask, LagIsReportedAtMostOncePerMinute) {
    using namespace std::chrono_literals;
    const auto t0 = LagCounter::Clock::time_point{} + 1000s;
    LagCounter lag(t0);
    EXPECT_EQ(lag.on_lag(10, t0 + 20s), std::nullopt);
    EXPECT_EQ(lag.on_lag(20, t0 + 50s), std::nullopt);
    EXPECT_EQ(lag.on_lag(5, t0 + 61s), std::optional<std::uint64_t>(35));
    // Counting starts again from the report.
    EXPECT_EQ(lag.on_lag(1, t0 + 120s), std::nullopt);
    EXPECT_EQ(lag.on_lag(2, t0 + 121s + 500ms), std::optional<std::uint64_t>(3));
}

TEST(ConnectionTask, CloseReasonIsCutOnACharacterBoundary) {
    std::string reason(121, 'x');
    reason += "é!";  // é takes bytes 122 and 123; the cut keeps it whole
    EXPECT_EQ(close_reason_text(reason), std::string(121, 'x') + "é");
    std::string longer(122, 'x');
    longer += "é";  // would end at byte 124: dropped whole
    EXPECT_EQ(close_reason_text(longer), std::string(122, 'x'));
    EXPECT_EQ(fmt_connection_state(ConnectionState::AwaitingHello), "AwaitingHello");
}

namespace {

// A peer that speaks WebSocket frame by frame over a plain blocking socket.
struct RawPeer {
    explicit RawPeer(std::uint16_t port) : client(port) {
        client.send(test::ws_upgrade_request(port, "https://portal.test"));
        upgraded = client.read_until("\r\n\r\n").bytes.starts_with("HTTP/1.1 101 ");
    }
    void send(std::uint8_t opcode, std::string_view payload) { client.send(test::ws_client_frame(opcode, payload)); }
    // Server frames until the server closes (or a second passes without a byte).
    std::vector<test::ServerFrame> frames(std::chrono::milliseconds quiet = std::chrono::milliseconds(1000)) {
        auto r = client.read_all(quiet);
        closed = r.closed;
        std::vector<test::ServerFrame> out;
        std::string_view rest = r.bytes;
        for (auto f = test::parse_server_frame(rest); f.size > 0; f = test::parse_server_frame(rest)) {
            rest.remove_prefix(f.size);
            out.push_back(std::move(f));
        }
        return out;
    }
    test::Client client;
    bool upgraded = false;
    bool closed = false;
};

// The runtime's own thread, for tests that talk to it from theirs: stopped and
// joined however the test ends, a failed assertion's early return included.
class RuntimeThread {
public:
    explicit RuntimeThread(asio::io_context& ioc)
        : ioc_(ioc), guard_(asio::make_work_guard(ioc)), thread_([this] { ioc_.run(); }) {}
    RuntimeThread(const RuntimeThread&) = delete;
    RuntimeThread& operator=(const RuntimeThread&) = delete;
    ~RuntimeThread() {
        if (thread_.joinable()) stop();
    }
    // Lets every task end by itself and waits for them.
    void finish() {
        guard_.reset();
        thread_.join();
    }
    // Stops the runtime where it is, as the program's exit does.
    void stop() {
        ioc_.stop();
        thread_.join();
        guard_.reset();
    }

private:
    asio::io_context& ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace

// The runtime is destroyed (as at the program's exit) while one connection
// awaits its Hello and another streams; the eviction signal and the pipeline
// fire only afterwards. Nothing may run, leak or touch freed memory (see the
// sanitizer build).
TEST(ConnectionTask, RuntimeDestroyedWhileAConnectionAwaitsHello) {
    auto prog = std::make_unique<Program>(2);
    auto tx = prog->tx;
    auto slot = prog->owner_slot;
    asio::co_spawn(prog->ioc, prog->serve(2), asio::detached);
    RuntimeThread runtime(prog->ioc);

    RawPeer streaming(prog->port());
    ASSERT_TRUE(streaming.upgraded);
    streaming.send(0x1, hello());
    EXPECT_NE(streaming.client.read_until("channel_identity_frame").bytes.find("hello_ack"), std::string::npos);
    RawPeer waiting(prog->port());
    ASSERT_TRUE(waiting.upgraded);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both are in their waits now

    runtime.stop();
    prog.reset();

    // The connections went with the runtime: nobody listens to the pipeline any
    // more, and both peers see their sockets closed.
    EXPECT_FALSE(tx.send(analysis::RawAudioFrame{}));
    slot->close();
    tx = analysis::PipelineSender{};
    EXPECT_TRUE(streaming.client.read_all(std::chrono::milliseconds(3000)).closed);
    EXPECT_TRUE(waiting.client.read_all(std::chrono::milliseconds(3000)).closed);
}

TEST(ConnectionTask, HelloMustComeInTimeAndTheConnectionListensToNothingBefore) {
    Program prog(2);
    prog.hello_time_limit = std::chrono::milliseconds(300);
    asio::co_spawn(prog.ioc, prog.serve(1), asio::detached);
    RuntimeThread runtime(prog.ioc);
    cvsb::logging::start_capture();
    RawPeer peer(prog.port());
    ASSERT_TRUE(peer.upgraded);
    // Not yet authenticated: nobody listens to the pipeline.
    EXPECT_FALSE(prog.tx.send(analysis::RawAudioFrame{}));
    // Until the server closes: on a loaded machine its answer may take seconds.
    auto frames = peer.frames(std::chrono::milliseconds(10000));
    runtime.finish();  // every task has ended, its records written
    std::string log = cvsb::logging::end_capture();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 0x8);
    EXPECT_EQ(frames[0].close_code(), 1008);
    EXPECT_EQ(frames[0].payload.substr(2), "no hello in time");
    EXPECT_TRUE(peer.closed);
    EXPECT_NE(log.find("no hello in time; closing limit_ms=300"), std::string::npos) << log;
    EXPECT_NE(log.find("connection closed"), std::string::npos) << log;
    ASSERT_EQ(prog.results.size(), 1u);
    EXPECT_TRUE(prog.results[0] && prog.results[0]->ok());
}

// RFC 6455 has no close code 5000 or above: such a Close is answered as a
// protocol error, not echoed. A private code (3000-4999) is echoed.
TEST(ConnectionTask, CloseWithACodeNotAllowedOnTheWireIsAnsweredWith1002) {
    Program prog(1);
    asio::co_spawn(prog.ioc, prog.serve(3), asio::detached);
    RuntimeThread runtime(prog.ioc);
    struct Case {
        std::uint16_t sent;
        std::uint16_t answered;
    };
    for (auto c : {Case{5000, 1002}, Case{65535, 1002}, Case{4000, 4000}}) {
        RawPeer peer(prog.port());
        ASSERT_TRUE(peer.upgraded);
        peer.send(0x8, test::ws_close_payload(c.sent, "bye"));
        // Until the server closes after its answer: on a loaded machine that may take seconds.
        auto frames = peer.frames(std::chrono::milliseconds(10000));
        ASSERT_EQ(frames.size(), 1u) << c.sent;
        EXPECT_EQ(frames[0].opcode, 0x8) << c.sent;
        EXPECT_EQ(frames[0].close_code(), c.answered) << c.sent;
        EXPECT_TRUE(peer.closed) << c.sent;
    }
    runtime.finish();
    for (auto& r : prog.results) EXPECT_TRUE(r && r->ok());
}

// A peer cannot flood the log: what the connection ignores is logged a few
// times, then counted in the server's report; peer texts are cut.
TEST(ConnectionTask, IgnoredMessagesAreLoggedAFewTimesThenCounted) {
    Program prog(1);
    // Twenty large frames take seconds to parse on a slow machine; the hello
    // deadline is not what this test is about.
    prog.hello_time_limit = std::chrono::minutes(2);
    cvsb::logging::start_capture();
    prog.run(
        [&]() -> asio::awaitable<void> {
            Portal portal(prog.ioc);
            co_await portal.open(prog.port());
            const std::string big = R"({"type":"measure","channels":")" + std::string(250000, 'x') + R"("})";
            for (int i = 0; i < 20; ++i) co_await portal.send(big);
            for (int i = 0; i < 5; ++i) co_await portal.send("not json");
            co_await portal.ws.async_close(websocket::close_code::normal, asio::use_awaitable);
        },
        1);
    prog.peer_log->report_all();  // as the server does when it stops, or a minute on
    std::string log = cvsb::logging::end_capture();
    std::size_t unexpected = 0, longest = 0;
    for (std::size_t at = 0, nl; at < log.size(); at = nl + 1) {
        nl = log.find('\n', at);
        if (nl == std::string::npos) nl = log.size();
        const std::string_view line(log.data() + at, nl - at);
        longest = std::max(longest, line.size());
        if (line.find("unexpected handshake message in state") != std::string_view::npos) ++unexpected;
    }
    EXPECT_EQ(unexpected, 5u) << log.substr(0, 4000);
    EXPECT_LT(longest, 1000u);
    EXPECT_NE(log.find("xxx… (250047 bytes)"), std::string::npos) << log.substr(0, 1500);
    EXPECT_NE(log.find("peer messages not logged (60s aggregate) suppressed=20"), std::string::npos)
        << log.substr(0, 4000);
    EXPECT_EQ(log.find("failed to parse handshake message"), std::string::npos);
}

// An authenticated owner's first requests are logged in full; past them, its
// requests share the budget of peer records, while its state changes are
// always logged. Connections that never authenticate are logged whole or not
// at all, a few a minute, and counted.
TEST(ConnectionTask, OwnerRequestsPastTheFirstAndUnauthenticatedConnectionsAreBudgeted) {
    Program prog(2);
    cvsb::logging::start_capture();
    prog.run(
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 8; ++i) {  // in and out before Hello
                Portal quick(prog.ioc);
                co_await quick.open(prog.port());
                co_await quick.ws.async_close(websocket::close_code::normal, asio::use_awaitable);
            }
            Portal portal(prog.ioc);
            co_await portal.open(prog.port());
            co_await portal.send(hello());
            for (int i = 0; i < 3; ++i) co_await portal.next();  // HelloAck, two identity frames
            for (int i = 0; i < 25; ++i) {
                co_await portal.send(R"({"type":"measure","channels":[0]})");
                EXPECT_EQ((co_await portal.next()).type(), "measure_ack") << i;
            }
            co_await portal.ws.async_close(websocket::close_code::normal, asio::use_awaitable);
        },
        9);
    prog.peer_log->report_all();
    std::string log = cvsb::logging::end_capture();
    auto count = [&](std::string_view what) { return tt::count_of(log, what); };
    EXPECT_EQ(count("mic mask applied"), 15u) << log;  // 10 first requests, then 5 of the minute's budget
    EXPECT_NE(log.find("portal requests not logged (60s aggregate) suppressed=10\n"), std::string::npos) << log;
    EXPECT_NE(log.find("handshake → Streaming"), std::string::npos) << log;
    // 9 connections began without a token: 5 were logged; the owner's end always is.
    EXPECT_EQ(count("connection accepted"), 5u) << log;
    EXPECT_EQ(count("connection closed"), 6u) << log;
    EXPECT_NE(log.find("unauthenticated connections not logged (60s aggregate) suppressed=4\n"), std::string::npos)
        << log;
}

// Two tabs that take the stream from each other again and again: the first
// takeovers are logged whole (the new owner's start, the eviction, the evicted
// one's end), the rest only counted; the other state changes stay logged.
TEST(ConnectionTask, TabsThatKeepTakingTheStreamShareTheBudget) {
    Program prog(1);
    constexpr int kTakeovers = 9;
    cvsb::logging::start_capture();
    prog.run(
        [&]() -> asio::awaitable<void> {
            std::vector<std::unique_ptr<Portal>> tabs;
            for (int i = 0; i <= kTakeovers; ++i) {
                tabs.push_back(std::make_unique<Portal>(prog.ioc));
                co_await tabs.back()->open(prog.port());
                co_await tabs.back()->send(hello());
                for (int k = 0; k < 2; ++k) co_await tabs.back()->next();  // HelloAck, one identity frame
                if (i > 0) {
                    EXPECT_EQ((co_await tabs[i - 1]->next_of("close")).code, 1013) << i;
                }
            }
            co_await tabs.back()->send(R"({"type":"stop"})");
        },
        kTakeovers + 1);
    prog.peer_log->report_all();
    std::string log = cvsb::logging::end_capture();
    auto count = [&](std::string_view what) { return tt::count_of(log, what); };
    EXPECT_EQ(count("evicting previous streaming connection — newest tab wins"), 5u) << log;
    EXPECT_EQ(count("evicted — a newer portal tab took the stream"), 5u) << log;
    EXPECT_EQ(count("handshake → Streaming"), 6u) << log;  // the first owner's, then the 5 logged takeovers'
    EXPECT_EQ(count("connection closed"), 6u) << log;      // the 5 logged evictions' and the last tab's Stop
    EXPECT_EQ(count("portal sent Stop; closing"), 1u) << log;
    EXPECT_NE(log.find("stream takeovers not logged (60s aggregate) suppressed=4\n"), std::string::npos) << log;
    for (auto& r : prog.results) EXPECT_TRUE(r && r->ok());
}

}  // namespace cvsb::transport
