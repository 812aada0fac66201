// The portal server run in-process on 127.0.0.1 and driven by real client sockets.
// Each test has a network namespace of its own (see test_network.hpp).
#include "log/logging.hpp"
#include "transport/ws_server.hpp"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "support/portable.hpp"
#include "support/log_text.hpp"

#include "registry/mic_labels.hpp"
#include "platform/process.hpp"
#include "transport/test_network.hpp"
#include "util/broadcast.hpp"

namespace cvsb::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::count_of;

constexpr const char* kPortal = "https://portal.corvella.app";

std::string upgrade_request(std::string_view extra_headers, std::string_view host = "127.0.0.1:7866") {
    return fmt::format(
        "GET / HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n{}\r\n",
        host, extra_headers);
}

constexpr const char* kGetVersion = "GET /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\n\r\n";
const std::string kPortalUpgrade = upgrade_request(std::string("Origin: ") + kPortal + "\r\n");

class WsServerTest : public ::testing::Test {
protected:
    WsServerTest() : guard_(ioc_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~WsServerTest() override {
        guard_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    // n channels; slot states as given (all live when empty).
    static WsServerConfig make_config(std::size_t n, std::vector<std::uint8_t> states = {}) {
        WsServerConfig c;
        c.jwt_public_key_pem = "-----BEGIN PUBLIC KEY-----";
        c.install_token = "install-token";
        c.channel_identities = std::make_shared<const std::vector<capture::ChannelDescriptor>>(n);
        c.mic_selection = analysis::new_mic_selection(n);
        c.mic_labels = std::make_shared<registry::ChannelLabelTable>(std::vector<registry::ChannelLabel>(n));
        if (states.empty()) states.assign(n, capture::kSlotLive);
        auto slots = std::make_shared<std::vector<std::shared_ptr<capture::SlotStatus>>>();
        for (auto s : states) {
            slots->push_back(std::make_shared<capture::SlotStatus>());
            slots->back()->state = s;
        }
        c.slot_statuses = slots;
        c.open_failures = std::make_shared<const std::vector<protocol::OpenFailureFrame>>();
        c.portal_origin = kPortal;
        c.handshake_time_limit = 400ms;
        // These tests look at each peer's records; the budget has tests of its own.
        c.peer_records_per_minute = 1000;
        return c;
    }

    Result<WsServerHandle> start(WsServerConfig c) {
        auto [tx, rx] = util::make_broadcast<analysis::PipelineMessage>(analysis::BROADCAST_CAPACITY);
        return block_on_start_ws_server(ioc_, std::move(c), std::move(tx));
    }
    void stop(WsServerHandle h) { block_on_stop_ws_server(ioc_, std::move(h)); }

    // One request on a new connection; the whole reply up to the server's close.
    static test::Client::Reply exchange(std::uint16_t port, std::string_view request) {
        test::Client c(port);
        EXPECT_TRUE(c.connected());
        c.send(request);
        return c.read_all();
    }

    test::PrivateNetwork net_;
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

TEST_F(WsServerTest, StartRefusesInvalidConfigurationsInOrder) {
    struct Case {
        const char* name;
        void (*edit)(WsServerConfig&);
        const char* error;
    };
    const Case cases[] = {
        {"port below", [](WsServerConfig& c) { c.preferred_port = 7865; },
         "preferred_port 7865 outside allowed range 7866-7876"},
        {"port above", [](WsServerConfig& c) { c.preferred_port = 7877; },
         "preferred_port 7877 outside allowed range 7866-7876"},
        {"ipv6 loopback", [](WsServerConfig& c) { c.bind_addr = asio::ip::make_address("::1"); },
         "release builds may only bind to 127.0.0.1; refused ::1"},
        {"any address", [](WsServerConfig& c) { c.bind_addr = asio::ip::make_address("0.0.0.0"); },
         "release builds may only bind to 127.0.0.1; refused 0.0.0.0"},
        {"key before token",
         [](WsServerConfig& c) {
             c.jwt_public_key_pem.clear();
             c.install_token.clear();
         },
         "jwt_public_key_pem is empty"},
        {"token", [](WsServerConfig& c) { c.install_token.clear(); }, "install_token is empty"},
        {"no channels",
         [](WsServerConfig& c) { c.channel_identities = std::make_shared<const std::vector<capture::ChannelDescriptor>>(); },
         "channel_identities is empty"},
        {"selection size", [](WsServerConfig& c) { c.mic_selection = analysis::new_mic_selection(2); },
         "mic_selection sized for 2 mics ≠ 3 channel identities"},
        {"labels n-1", [](WsServerConfig& c) { c.mic_labels->replace(std::vector<registry::ChannelLabel>(2)); },
         "mic_labels sized for 2 mics ≠ 3 channel identities"},
    };
    for (const auto& k : cases) {
        auto c = make_config(3);
        k.edit(c);
        auto r = start(std::move(c));
        ASSERT_FALSE(r.ok()) << k.name;
        EXPECT_EQ(r.error().message(), k.error) << k.name;
    }
    EXPECT_TRUE(test::port_is_free(7866)) << "a refused start binds nothing";
}

TEST_F(WsServerTest, PortScanSkipsTakenPortsAndStopsAt7876) {
    int a = test::occupy_port(7866), b = test::occupy_port(7867);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    cvsb::logging::start_capture();
    auto h = start(make_config(1));
    std::string log = cvsb::logging::end_capture();
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->port, 7868);
    EXPECT_EQ(h->local_addr.port(), 7868);
    EXPECT_EQ(count_of(log, "port unavailable; trying next"), 2u);
    EXPECT_THAT(log, HasSubstr("port=7866"));
    EXPECT_THAT(log, HasSubstr("port=7867"));
#if defined(_WIN32)
    EXPECT_THAT(log, HasSubstr("(os error 10048)"));  // WSAEADDRINUSE
#else
    EXPECT_THAT(log, HasSubstr("Address already in use"));
#endif
    EXPECT_THAT(log, HasSubstr("ws server bound port=7868"));
    stop(std::move(*h));

    // From 7876 only 7876 is tried.
    int c = test::occupy_port(7876);
    auto cfg = make_config(1);
    cfg.preferred_port = 7876;
    cvsb::logging::start_capture();
    auto r = start(std::move(cfg));
    log = cvsb::logging::end_capture();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no port in 7866..=7876 available");
    EXPECT_EQ(count_of(log, "port unavailable; trying next"), 1u);
    for (int fd : {a, b, c}) test::close_socket(fd);
}

TEST_F(WsServerTest, AllElevenPortsTakenFailsStart) {
    std::vector<int> held;
    for (std::uint16_t p = 7866; p <= 7876; ++p) held.push_back(test::occupy_port(p));
    cvsb::logging::start_capture();
    auto r = start(make_config(1));
    std::string log = cvsb::logging::end_capture();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no port in 7866..=7876 available");
    EXPECT_EQ(count_of(log, "port unavailable; trying next"), 11u);
    for (int fd : held) test::close_socket(fd);
}

TEST_F(WsServerTest, StopEndsTheLoopAndFreesThePortAtOnce) {
    auto h = start(make_config(1));
    ASSERT_TRUE(h.ok());
    // A served connection leaves the server side in TIME_WAIT; a restart must still bind.
    auto reply = exchange(7866, kGetVersion);
    EXPECT_THAT(reply.bytes, StartsWith("HTTP/1.1 200 OK\r\n"));
    cvsb::logging::start_capture();
    stop(std::move(*h));
    std::string log = cvsb::logging::end_capture();
    EXPECT_THAT(log, HasSubstr("shutdown requested; exiting accept loop"));
    test::Client refused(7866);
    EXPECT_FALSE(refused.connected());

    auto again = start(make_config(1));
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->port, 7866);
    stop(std::move(*again));
}

TEST_F(WsServerTest, ReleasedHandleKeepsServing) {
    {
        auto h = start(make_config(1));
        ASSERT_TRUE(h.ok());
    }  // released without a stop
    for (int i = 0; i < 2; ++i) {
        auto reply = exchange(7866, kGetVersion);
        EXPECT_THAT(reply.bytes, StartsWith("HTTP/1.1 200 OK\r\n")) << i;
    }
    auto up = test::Client(7866);
    up.send(kPortalUpgrade);
    EXPECT_THAT(up.read_until("\r\n\r\n").bytes, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
}

TEST_F(WsServerTest, VersionDiscoveryAnswersWithBodyAndClosesAfterOneRequest) {
    auto h = start(make_config(3, {capture::kSlotLive, capture::kSlotAbsent, capture::kSlotStarting}));
    ASSERT_TRUE(h.ok());
    const std::string body = fmt::format(
        R"({{"name":"corvella-sonobridge","version":"{}","n_channels":3,"n_channels_live":2,"port":7866,)"
        R"("pid":{},"log":{{"active":null,"dropped_records":0,"error":null}}}})",
        build::kVersion, platform::current_pid());
    const std::string expected = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);

    // A second request on the same connection is never answered.
    auto reply = exchange(7866,
                          "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                          "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.bytes, expected);
    EXPECT_TRUE(reply.closed);

    // Only the first 2048 bytes are examined; the request line still decides.
    auto long_head =
        exchange(7866, "GET /version HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(3000, 'x') + "\r\n\r\n");
    EXPECT_EQ(long_head.bytes, expected);
    stop(std::move(*h));
}

TEST_F(WsServerTest, CorsLinesOnlyForThePortalOrigin) {
    auto h = start(make_config(1));
    ASSERT_TRUE(h.ok());
    const std::string cors = std::string("Access-Control-Allow-Origin: ") + kPortal + "\r\nVary: Origin\r\n";
    const std::string preflight_tail =
        "Access-Control-Allow-Methods: GET\r\nAccess-Control-Allow-Headers: content-type\r\n"
        "Access-Control-Allow-Private-Network: true\r\nAccess-Control-Max-Age: 600\r\nConnection: close\r\n\r\n";
    cvsb::testing::set_env("CVSB_EXTRA_ORIGIN", "http://localhost:5173");
    struct Case {
        const char* origin_line;
        bool cors;
    };
    const Case cases[] = {
        {"Origin: HTTPS://PORTAL.CORVELLA.APP\r\n", true},
        {"origin:    https://portal.corvella.app  \r\n", true},
        {"", false},
        {"Origin: https://evil.example\r\n", false},
        {"Origin: http://localhost:5173\r\n", false},
        {"Origin:https://portal.corvella.app\r\n", false},
        {"Origin: https://portal.corvella.app/\r\n", false},
    };
    for (const auto& k : cases) {
        auto pre = exchange(7866, std::string("OPTIONS /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\n") +
                                      k.origin_line + "\r\n");
        EXPECT_EQ(pre.bytes, "HTTP/1.1 204 No Content\r\n" + (k.cors ? cors : "") + preflight_tail) << k.origin_line;
        auto get = exchange(7866, std::string("GET /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\n") +
                                      k.origin_line + "\r\n");
        EXPECT_THAT(get.bytes, StartsWith("HTTP/1.1 200 OK\r\n" + (k.cors ? cors : "") + "Content-Type:"))
            << k.origin_line;
    }
    cvsb::testing::unset_env("CVSB_EXTRA_ORIGIN");
    stop(std::move(*h));
}

TEST_F(WsServerTest, OriginCheckAtTheUpgrade) {
    auto h = start(make_config(1));
    ASSERT_TRUE(h.ok());
    struct Case {
        const char* extra_env;  // nullptr: unset
        std::string headers;
        std::string reply;  // the exact 403 reply, or empty for a 101
    };
    const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
    const Case cases[] = {
        {nullptr, "", forbidden + "missing Origin header"},
        {nullptr, "Origin: https://evil.example\r\n", forbidden + "origin https://evil.example not in allowlist"},
        {nullptr, "Origin: HTTPS://PORTAL.CORVELLA.APP\r\n",
         forbidden + "origin HTTPS://PORTAL.CORVELLA.APP not in allowlist"},
        {nullptr, "Origin: https://portal.corvella.app/\r\n",
         forbidden + "origin https://portal.corvella.app/ not in allowlist"},
        {nullptr, "Origin:\r\n", forbidden + "origin  not in allowlist"},
        {nullptr, "Origin: null\r\n", forbidden + "origin null not in allowlist"},
        {"null", "Origin: null\r\n", ""},
        {nullptr, "Origin: https://portal.corvella.app\xC3\xA9\r\n", forbidden + "missing Origin header"},
        {nullptr, "Origin: https://evil.example\r\nOrigin: https://portal.corvella.app\r\n",
         forbidden + "origin https://evil.example not in allowlist"},
        {nullptr, "Origin: https://portal.corvella.app\r\nOrigin: https://evil.example\r\n", ""},
        {"\n  http://localhost:5173 \t\n", "Origin: http://localhost:5173\r\n", ""},
        {"   ", "Origin: http://localhost:5173\r\n", forbidden + "origin http://localhost:5173 not in allowlist"},
    };
    for (const auto& k : cases) {
        if (k.extra_env) cvsb::testing::set_env("CVSB_EXTRA_ORIGIN", k.extra_env);
        else cvsb::testing::unset_env("CVSB_EXTRA_ORIGIN");
        test::Client c(7866);
        cvsb::logging::start_capture();
        c.send(upgrade_request(k.headers));
        if (k.reply.empty()) {
            auto r = c.read_until("\r\n\r\n");
            cvsb::logging::end_capture();
            EXPECT_THAT(r.bytes, StartsWith("HTTP/1.1 101 Switching Protocols\r\n")) << k.headers;
        } else {
            auto r = c.read_all();
            std::string log = cvsb::logging::end_capture();
            EXPECT_EQ(r.bytes, k.reply) << k.headers;
            EXPECT_TRUE(r.closed) << k.headers;
            EXPECT_THAT(log, HasSubstr("origin rejected at handshake")) << k.headers;
            EXPECT_THAT(log, HasSubstr("ws upgrade failed")) << k.headers;
        }
    }
    cvsb::testing::unset_env("CVSB_EXTRA_ORIGIN");
    stop(std::move(*h));
}

TEST_F(WsServerTest, RequestsThatAreNotValidUpgradesGetNoReply) {
    auto h = start(make_config(1));
    ASSERT_TRUE(h.ok());
    const std::string origin = std::string("Origin: ") + kPortal + "\r\n";
    const std::string cases[] = {
        // no Sec-WebSocket-Key
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\n" + origin + "\r\n",
        // wrong version
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + origin + "\r\n",
        "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "get /version HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "POST /version HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n",
        "\x16\x03\x01 not http at all\r\n\r\n",
    };
    for (const auto& req : cases) {
        cvsb::logging::start_capture();
        auto r = exchange(7866, req);
        std::string log = cvsb::logging::end_capture();
        EXPECT_EQ(r.bytes, "") << req;
        EXPECT_TRUE(r.closed) << req;
        EXPECT_THAT(log, HasSubstr("ws upgrade failed")) << req;
        EXPECT_THAT(log, Not(HasSubstr("origin rejected"))) << req;
    }
    stop(std::move(*h));
}

// Every accepted socket has a task of its own: silent peers, peers that close
// at once and a slow upgrade hold nobody else up.
TEST_F(WsServerTest, NoPeerHoldsUpAnother) {
    auto h = start(make_config(1));
    ASSERT_TRUE(h.ok());
    cvsb::logging::start_capture();
    test::Client silent_a(7866), silent_b(7866);
    for (int i = 0; i < 5; ++i) test::Client(7866);  // connect and close at once
    test::Client slow(7866);
    slow.send("GET / HTTP/1.1\r\n");  // an upgrade that never finishes
    auto reply = exchange(7866, kGetVersion);
    EXPECT_THAT(reply.bytes, StartsWith("HTTP/1.1 200 OK\r\n"));
    // The silent peers were still open while the reply came (400 ms handshake limit).
    auto r = silent_a.read_all(3000ms);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    // The time limit closes the sockets first, then the failures are logged.
    EXPECT_TRUE(testing::wait_for_logged("ws upgrade failed"));
    EXPECT_TRUE(testing::wait_for_logged("peer closed before sending a request", 5));
    std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(count_of(log, "peer closed before sending a request"), 5u) << log;
    EXPECT_THAT(log, HasSubstr("ws upgrade failed"));
    EXPECT_THAT(log, HasSubstr("tcp accepted peer=127.0.0.1:"));
    stop(std::move(*h));
}

// A discovery request is answered however late it comes within the time limit,
// and when its head comes in pieces.
TEST_F(WsServerTest, LateOrPiecewiseDiscoveryRequestIsStillAnswered) {
    auto cfg = make_config(1);
    cfg.handshake_time_limit = 2000ms;
    auto h = start(std::move(cfg));
    ASSERT_TRUE(h.ok());
    const std::string head_only = std::string("OPTIONS /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\nOrigin: ") + kPortal +
                                  "\r\n\r\n";
    struct Case {
        std::string request;
        std::string reply_start;
    };
    const Case cases[] = {
        {kGetVersion, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"},
        {head_only, std::string("HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: ") + kPortal + "\r\n"},
        {"GET /version HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n\r\n"},
    };
    for (const bool in_pieces : {false, true}) {
        for (const auto& c : cases) {
            test::Client client(7866);
            // Late: the whole request after 600 ms of silence. In pieces: the
            // request line, the rest 100 ms later.
            const auto first = in_pieces ? c.request.find("\r\n") + 2 : 0;
            client.send(c.request.substr(0, first));
            std::this_thread::sleep_for(in_pieces ? 100ms : 600ms);
            client.send(c.request.substr(first));
            auto r = client.read_all();
            EXPECT_THAT(r.bytes, StartsWith(c.reply_start)) << (in_pieces ? "in pieces: " : "late: ") << c.request;
            EXPECT_TRUE(r.closed);
        }
    }
    // A discovery head that stops before its blank line is taken for what has
    // arrived once the head's budget is over, not left to the time limit.
    test::Client partial(7866);
    partial.send("GET /version HTTP/1.1\r\nHost: 127.0.0.1:7866\r\n");
    EXPECT_THAT(partial.read_all().bytes, StartsWith("HTTP/1.1 200 OK\r\n"));
    stop(std::move(*h));
}

// Only loopback names are served, so a page that rebinds its own name to
// 127.0.0.1 can read neither /version nor open the socket.
TEST_F(WsServerTest, HostMustBeALoopbackName) {
    auto h = start(make_config(1));
    ASSERT_TRUE(h.ok());
    struct Case {
        const char* host_line;
        bool served;
    };
    const Case cases[] = {
        {"Host: 127.0.0.1:7866\r\n", true},  {"Host: localhost\r\n", true},
        {"host:  LocalHost:7866 \r\n", true}, {"Host: [::1]:7866\r\n", true},
        {"Host: evil.example:7866\r\n", false}, {"Host: 127.0.0.2\r\n", false},
        {"Host: localhost.evil.example\r\n", false}, {"Host: localhost:x\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto reply = exchange(7866, std::string("GET /version HTTP/1.1\r\n") + c.host_line + "\r\n");
        if (c.served)
            EXPECT_THAT(reply.bytes, StartsWith("HTTP/1.1 200 OK\r\n")) << c.host_line;
        else
            EXPECT_EQ(reply.bytes, "HTTP/1.1 403 Forbidden\r\n\r\n") << c.host_line;
    }
    cvsb::logging::start_capture();
    auto up = exchange(7866, upgrade_request(std::string("Origin: ") + kPortal + "\r\n", "evil.example:7866"));
    std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(up.bytes, "HTTP/1.1 403 Forbidden\r\n\r\n");
    EXPECT_THAT(log, HasSubstr("request refused: Host is not a loopback name host=evil.example:7866"));
    stop(std::move(*h));
}

TEST_F(WsServerTest, UpgradeReplyNamesNoLibrary) {
    auto h = start(make_config(1));
    ASSERT_TRUE(h.ok());
    test::Client c(7866);
    c.send(kPortalUpgrade);
    auto head = c.read_until("\r\n\r\n").bytes;
    EXPECT_THAT(head, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nServer: corvella-sonobridge\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("Beast")));
    stop(std::move(*h));
}

// 32 connections may await their Hello; the next upgrade is refused with 503
// until one of them ends, and they are closed once their time is up.
TEST_F(WsServerTest, AtMost32ConnectionsAwaitHello) {
    auto cfg = make_config(1);
    cfg.hello_time_limit = 3000ms;
    auto h = start(std::move(cfg));
    ASSERT_TRUE(h.ok());
    std::vector<std::unique_ptr<test::Client>> waiting;
    for (int i = 0; i < 32; ++i) {
        waiting.push_back(std::make_unique<test::Client>(7866));
        waiting.back()->send(kPortalUpgrade);
        ASSERT_THAT(waiting.back()->read_until("\r\n\r\n").bytes, StartsWith("HTTP/1.1 101 ")) << i;
    }
    cvsb::logging::start_capture();
    for (int i = 0; i < 3; ++i) {
        auto busy = exchange(7866, kPortalUpgrade);
        EXPECT_EQ(busy.bytes, "HTTP/1.1 503 Service Unavailable\r\n\r\ntoo many connections awaiting hello") << i;
    }
    // Discovery is not affected.
    EXPECT_THAT(exchange(7866, kGetVersion).bytes, StartsWith("HTTP/1.1 200 OK\r\n"));
    waiting.pop_back();  // one peer goes away: its place is free again
    bool admitted = false;
    for (int i = 0; i < 50 && !admitted; ++i) {
        test::Client again(7866);
        again.send(kPortalUpgrade);
        admitted = again.read_until("\r\n\r\n").bytes.starts_with("HTTP/1.1 101 ");
        if (!admitted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(admitted);
    // The refusals were logged once; the waiting peers are closed at their time limit.
    auto closing = waiting.front()->read_all(6000ms);
    std::string log = cvsb::logging::end_capture();
    EXPECT_TRUE(closing.closed);
    EXPECT_EQ(count_of(log, "ws upgrade refused: too many connections awaiting hello"), 1u) << log;
    EXPECT_THAT(log, HasSubstr("no hello in time; closing limit_ms=3000"));
    stop(std::move(*h));
}

// A peer that never finishes its request is closed at the handshake time limit
// however it sends: nothing, a piece and then nothing, or a byte at a time
// (which a limit per read would never end). Its task ends too: the failure is
// logged after it.
TEST_F(WsServerTest, UnfinishedRequestsAreClosedAtTheTimeLimit) {
    auto h = start(make_config(1));  // a 400 ms limit
    ASSERT_TRUE(h.ok());
    cvsb::logging::start_capture();
    const std::string pieces[] = {"", "GET / HTTP/1.1\r\nHost: 127."};
    std::vector<std::unique_ptr<test::Client>> still;
    for (const auto& piece : pieces) {
        still.push_back(std::make_unique<test::Client>(7866));
        still.back()->send(piece);
    }
    test::Client trickling(7866);
    trickling.send("GET / HTTP/1.1\r\nX-Pad: ");
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {  // 5 s at most, more than ten limits
        std::this_thread::sleep_for(50ms);
        closed = !trickling.send("a");
    }
    EXPECT_TRUE(closed) << "a byte every 50 ms kept the connection";
    for (std::size_t i = 0; i < still.size(); ++i) {
        auto r = still[i]->read_all(3000ms);
        EXPECT_TRUE(r.closed) << pieces[i];
        EXPECT_EQ(r.bytes, "") << pieces[i];
    }
    // The sockets close first, then the failures are logged.
    EXPECT_TRUE(testing::wait_for_logged("ws upgrade failed", 3));
    std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(count_of(log, "ws upgrade failed"), 3u) << log;
    EXPECT_EQ(count_of(log, "peer closed before sending a request"), 0u) << log;
    stop(std::move(*h));
}

TEST_F(WsServerTest, HeadArrivingInTwoPiecesIsClassifiedWhole) {
    auto h = start(make_config(1));
    ASSERT_TRUE(h.ok());
    // The request line alone looks like discovery; the upgrade header comes later.
    test::Client c(7866);
    c.send("GET /version HTTP/1.1\r\n");
    std::this_thread::sleep_for(60ms);
    const std::string rest = kPortalUpgrade;
    c.send(rest.substr(rest.find("\r\n") + 2));
    EXPECT_THAT(c.read_until("\r\n\r\n").bytes, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    stop(std::move(*h));
}

// What peers can make the server log is a few records of each kind a minute;
// the stop counts what was held back.
TEST_F(WsServerTest, PeerRecordsAreAFewAMinuteAndTheStopCountsTheRest) {
    auto cfg = make_config(1);
    cfg.peer_records_per_minute = 5;
    auto h = start(std::move(cfg));
    ASSERT_TRUE(h.ok());
    cvsb::logging::start_capture();
    for (int i = 0; i < 20; ++i) test::Client(7866);  // connect and close at once
    EXPECT_THAT(exchange(7866, kGetVersion).bytes, StartsWith("HTTP/1.1 200 OK\r\n"));
    std::this_thread::sleep_for(100ms);  // the last sockets' tasks end
    stop(std::move(*h));
    std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(count_of(log, "tcp accepted peer="), 5u) << log;
    EXPECT_EQ(count_of(log, "peer closed before sending a request"), 5u) << log;
    EXPECT_EQ(count_of(log, "served /version discovery request"), 1u) << log;
    EXPECT_THAT(log, HasSubstr("accepted connections not logged (60s aggregate) suppressed=16\n"));
    EXPECT_THAT(log, HasSubstr("early closes not logged (60s aggregate) suppressed=15\n"));
    EXPECT_THAT(log, Not(HasSubstr("discovery requests not logged")));
}

#if !defined(_WIN32)  // the listen queue's overflow count is Linux's own
// The kernel's count of connections a full listen queue turned away, in this
// test's network namespace.
std::optional<long> listen_overflows() {
    std::ifstream in("/proc/thread-self/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (!names.starts_with("TcpExt:")) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows") return std::stol(value);
    }
    return std::nullopt;
}

// A burst far larger than the old queue of 128 waits in the listen queue and
// is taken in full; not one connection is dropped (which would cost a client
// TCP's 1 s retransmit).
TEST_F(WsServerTest, ABurstOfConnectionsWaitsInTheListenQueue) {
    if (!net_.isolated()) GTEST_SKIP() << "needs a network namespace of its own";
    auto h = start(make_config(1));
    ASSERT_TRUE(h.ok());
    const auto before = listen_overflows();
    ASSERT_TRUE(before.has_value());
    std::vector<int> socks;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7866);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 1000; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        socks.push_back(fd);
    }
    for (int fd : socks) ::close(fd);
    EXPECT_EQ(listen_overflows(), before);
    EXPECT_THAT(exchange(7866, kGetVersion).bytes, StartsWith("HTTP/1.1 200 OK\r\n"));
    stop(std::move(*h));
}

#endif

}  // namespace
}  // namespace cvsb::transport
