// The limits an upgraded connection keeps, checked with a real client over loopback,
// and the hand-over of the stream between connections.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "support/run_awaitable.hpp"
#include "transport/connection_context.hpp"
#include "util/watch.hpp"

namespace cvsb::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using util::WatchEvent;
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

using StreamClaimTest = test_support::IoContextTest;

TEST_F(StreamClaimTest, ClaimingTheStreamEvictsOnlyALiveEarlierOwner) {
    auto slot = std::make_shared<StreamOwnerSlot>();
    auto claim = [&](util::WatchSender<bool> tx) {
        StreamClaim c{slot, std::move(tx)};
        return claim_stream(c);
    };
    auto [a_tx, a_rx] = util::make_watch<bool>(ioc_.get_executor(), false);
    auto [b_tx, b_rx] = util::make_watch<bool>(ioc_.get_executor(), false);
    auto [c_tx, c_rx] = util::make_watch<bool>(ioc_.get_executor(), false);

    cvsb::logging::start_capture();
    EXPECT_FALSE(claim(std::move(a_tx)));  // first owner: nobody to evict
    EXPECT_TRUE(claim(std::move(b_tx)));
    std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(run(a_rx.changed()), WatchEvent::Changed);
    EXPECT_TRUE(a_rx.current());
    EXPECT_THAT(log, ::testing::HasSubstr("evicting previous streaming connection — newest tab wins"));

    { auto gone = std::move(b_rx); }       // B has already closed
    cvsb::logging::start_capture();
    EXPECT_FALSE(claim(std::move(c_tx)));
    log = cvsb::logging::end_capture();
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("evicting")));

    // Once the server has stopped, the slot evicts nobody.
    {
        std::lock_guard lock(slot->mutex);
        slot->sender.reset();
        slot->closed = true;
    }
    EXPECT_EQ(run(c_rx.changed()), WatchEvent::Closed);
    auto [d_tx, d_rx] = util::make_watch<bool>(ioc_.get_executor(), false);
    EXPECT_FALSE(claim(std::move(d_tx)));
    EXPECT_EQ(run(d_rx.changed()), WatchEvent::Closed);
}

}  // namespace
}  // namespace cvsb::transport
