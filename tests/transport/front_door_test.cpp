// The front door with real clients over loopback: peers that leave or stall in
// the middle of their request, the seats a flood can hold, and the settings an
// upgraded connection keeps.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/strand.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/log_text.hpp"
#include "transport/front_door.hpp"
#include "transport/test_network.hpp"

namespace cvsb::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Sends one text message of `size` bytes; returns the server's read error (none
// when the message arrived whole) and the size it read.
std::pair<boost::system::error_code, std::size_t> send_one(std::size_t size) {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();

    auto server = [&]() -> asio::awaitable<std::pair<boost::system::error_code, std::size_t>> {
        tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
        WsStream ws(std::move(sock));
        apply_connection_settings(ws, 2000ms);
        co_await ws.async_accept(asio::use_awaitable);
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
        co_return std::pair{ec, n};
    };
    auto client = [&]() -> asio::awaitable<void> {
        beast::websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
        co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                               asio::use_awaitable);
        co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
        std::string payload(size, 'x');
        co_await ws.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
        beast::flat_buffer buf;
        co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));  // until the server ends it
    };
    auto result = asio::co_spawn(ioc, server(), asio::use_future);
    asio::co_spawn(ioc, client(), asio::detached);
    ioc.run_for(10s);
    return result.get();
}

TEST(ConnectionSettings, MessagesUpTo256KiBPassAndOneByteMoreFailsTheRead) {
    auto [ok_ec, ok_n] = send_one(262144);
    EXPECT_FALSE(ok_ec) << ok_ec.message();
    EXPECT_EQ(ok_n, 262144u);
    auto [big_ec, big_n] = send_one(262145);
    EXPECT_EQ(big_ec, beast::websocket::error::message_too_big) << big_ec.message();
}

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kHalfUpgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
constexpr const char* kGetVersion = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr const char* kTimedOut = "ws upgrade failed error=The socket was closed due to a timeout";

// Every accepted socket served by the front door on a strand of its own, on a
// port of the system's choosing; a 30 s time limit, so that what ends sooner
// ended for its own reason.
class FrontDoorTest : public ::testing::Test {
protected:
    explicit FrontDoorTest(std::size_t seats = kDefaultDoorSeats) {
        door_->config.handshake_time_limit = 30s;
        door_->peer_log = std::make_shared<PeerLog>(1000);
        door_->owner_slot = std::make_shared<StreamOwnerSlot>();
        door_->seats = std::make_shared<DoorSeats>(seats);
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(ioc_, accept_all(), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
        cvsb::logging::start_capture();
    }
    ~FrontDoorTest() override {
        cvsb::logging::end_capture();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    asio::awaitable<void> accept_all() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(ioc_), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            sock.non_blocking(true);  // as the server's accept makes every socket
            auto ex = sock.get_executor();
            asio::co_spawn(ex, serve_accepted(std::move(sock), door_), asio::detached);
        }
    }
    // Waits until no socket holds a seat: every task has got past its request.
    bool seats_empty() {
        for (int i = 0; i < 500; ++i) {
            if (door_->seats->held() == 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_{ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::shared_ptr<FrontDoor> door_ = std::make_shared<FrontDoor>();
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// The task's end as the log tells it: a failed upgrade, or a peer that left
// before its request (a reset that took its bytes with it, as Windows drops them).
bool task_ended() {
    return cvsb::logging::wait_for_capture(
        [](const std::string& log) {
            return log.find("ws upgrade failed") != std::string::npos ||
                   log.find("peer closed before sending a request") != std::string::npos;
        },
        10s);
}

// A peer that leaves in the middle of its request is dropped at once, however
// it leaves (the bytes it sent still wait unread): not at its request's
// deadline, nor at the time limit.
TEST_F(FrontDoorTest, APeerThatLeavesMidRequestIsDroppedAtOnce) {
    enum class Leave { HalfClose, Close, Reset };
    struct Case {
        const char* name;
        const char* request;
        Leave leave;
    };
    const Case cases[] = {
        {"half upgrade, half-close", kHalfUpgrade, Leave::HalfClose},
        {"half upgrade, close", kHalfUpgrade, Leave::Close},
        {"half upgrade, reset", kHalfUpgrade, Leave::Reset},
        {"request line, close", "GET / HTTP/1.1\r\n", Leave::Close},
        {"request line, reset", "GET / HTTP/1.1\r\n", Leave::Reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cvsb::logging::end_capture();
        cvsb::logging::start_capture();
        auto client = std::make_unique<test::Client>(port_);
        ASSERT_TRUE(client->connected());
        client->send(c.request);
        std::this_thread::sleep_for(20ms);  // the bytes and the leaving apart, as a flood's peer may send them
        switch (c.leave) {
        case Leave::HalfClose: {
            client->shut_send();
            const auto r = client->read_all(5000ms);
            EXPECT_TRUE(r.closed) << "the server closed its end";
            EXPECT_EQ(r.bytes, "");
            break;
        }
        case Leave::Close: client.reset(); break;
        case Leave::Reset: client->reset(); break;
        }
        ASSERT_TRUE(task_ended());
        EXPECT_TRUE(seats_empty());
        const std::string log = cvsb::logging::end_capture();
        cvsb::logging::start_capture();
        EXPECT_THAT(log, Not(HasSubstr("timeout"))) << "dropped at a deadline, not at once:\n" << log;
        if (c.leave != Leave::Reset) {
            EXPECT_THAT(log, HasSubstr("ws upgrade failed error=partial message"));
        }
    }
}

// A request has the head budget (half a second) from its first byte to its
// last: one that stops, or trickles, is dropped then, not at the 30 s time
// limit. A peer that says nothing keeps the time limit; a discovery request
// is answered with what came, and also when its sender has closed its side.
TEST_F(FrontDoorTest, AnUnfinishedRequestEndsAtItsDeadline) {
    test::Client stopped(port_);
    stopped.send(kHalfUpgrade);
    test::Client trickling(port_);
    trickling.send("GET / HTTP/1.1\r\nX-Pad: ");
    test::Client silent(port_);
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {  // 5 s at most, a sixth of the time limit
        std::this_thread::sleep_for(50ms);
        closed = !trickling.send("a");
    }
    EXPECT_TRUE(closed) << "a byte every 50 ms kept the connection";
    const auto r = stopped.read_all(5000ms);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    EXPECT_TRUE(testing::wait_for_logged(kTimedOut, 2));
    EXPECT_EQ(door_->seats->held(), 1u) << "the silent peer still holds its seat";

    for (const bool half_closed : {false, true}) {
        test::Client partial(port_);
        partial.send("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        if (half_closed) partial.shut_send();
        EXPECT_THAT(partial.read_all(5000ms).bytes, StartsWith("HTTP/1.1 200 OK\r\n")) << half_closed;
        test::Client whole(port_);
        whole.send(kGetVersion);
        if (half_closed) whole.shut_send();
        EXPECT_THAT(whole.read_all(5000ms).bytes, StartsWith("HTTP/1.1 200 OK\r\n")) << half_closed;
    }
}

class FrontDoorSeatsTest : public FrontDoorTest {
protected:
    FrontDoorSeatsTest() : FrontDoorTest(4) {}
};

// Peers that hold sockets without finishing a request take at most the seats:
// each new socket beyond them makes the oldest let go, so a page's discovery
// request and upgrade still get in, and a flood never holds more.
TEST_F(FrontDoorSeatsTest, ANewSocketTakesTheOldestIdleSeat) {
    std::vector<std::unique_ptr<test::Client>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<test::Client>(port_));
    for (int i = 0; i < 100 && door_->seats->held() < 4; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(door_->seats->held(), 4u);

    test::Client page(port_);
    page.send(kGetVersion);
    EXPECT_THAT(page.read_all(5000ms).bytes, StartsWith("HTTP/1.1 200 OK\r\n"));
    const auto oldest = idle.front()->read_all(5000ms);
    EXPECT_TRUE(oldest.closed) << "the oldest idle socket made room";
    EXPECT_EQ(oldest.bytes, "");
    EXPECT_TRUE(testing::wait_for_logged(
        "ws upgrade failed error=dropped for a newer connection: too many unfinished requests"));

    // A flood of silent sockets: never more than the seats held, and a page
    // still gets its reply.
    std::vector<std::unique_ptr<test::Client>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<test::Client>(port_));
    test::Client probe(port_);
    probe.send(kGetVersion);
    EXPECT_THAT(probe.read_all(5000ms).bytes, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_LE(door_->seats->held(), 4u);
    // The newest ones are still there; the first of the flood is gone.
    EXPECT_TRUE(flood.front()->read_all(5000ms).closed);
    EXPECT_FALSE(flood.back()->read_all(100ms).closed);
}

// The idle go first: a peer that has begun its request keeps its seat while
// older silent ones are let go (its request comes at once; it has half a
// second at most).
TEST_F(FrontDoorSeatsTest, SilentPeersGoBeforeOneThatHasBegun) {
    test::Client begun(port_);
    begun.send("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // answered at its head's deadline
    std::vector<std::unique_ptr<test::Client>> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<test::Client>(port_));
    for (int i = 0; i < 100 && door_->seats->held() < 4; ++i) std::this_thread::sleep_for(5ms);
    test::Client page(port_);
    page.send(kGetVersion);
    EXPECT_THAT(page.read_all(5000ms).bytes, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(begun.read_all(5000ms).bytes, StartsWith("HTTP/1.1 200 OK\r\n")) << "kept its seat";
    const auto oldest_silent = silent.front()->read_all(5000ms);
    EXPECT_TRUE(oldest_silent.closed);
    EXPECT_EQ(oldest_silent.bytes, "");
}

}  // namespace
}  // namespace cvsb::transport
