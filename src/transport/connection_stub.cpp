// Until the portal protocol runs on upgraded connections, they are closed at once.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "logging.hpp"
#include "transport/connection_context.hpp"

namespace cvsb::transport {

boost::asio::awaitable<void> run_connection_task(ConnectionContext ctx) {
    boost::beast::websocket::close_reason reason(boost::beast::websocket::close_code::try_again_later);
    boost::system::error_code ec;
    co_await ctx.ws_stream.async_close(reason, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    logging::debug("corvella_sonobridge::transport::ws_server", "connection task ended");
}

}  // namespace cvsb::transport
