// The settings an upgraded connection keeps, checked with a real client over loopback.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "transport/front_door.hpp"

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

}  // namespace
}  // namespace cvsb::transport
