// One portal WebSocket connection from hand-over to end: wait for the Hello,
// check its token, describe the program and every channel, take the shared mic
// selection, then forward the pipeline's items as audio and sidecar frames while
// answering the portal's mic-selection requests. One task reads and writes the
// socket; each wait polls its three sources (eviction, socket, broadcast) from
// a random start so none of them starves the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

namespace cvsb::transport {

struct ConnectionContext;  // transport/connection_context.hpp

enum class ConnectionState : std::uint8_t { AwaitingHello = 0, Streaming = 1, Done = 2 };

// "AwaitingHello", "Streaming", "Done".
std::string_view fmt_connection_state(ConnectionState s);

// The version sent in HelloAck: the program's one version, as /version reports it.
std::string helper_version_string();

// "ws send: <library text>".
Error ws_send_error(std::string_view library_text);

// The close reason as sent: at most 123 bytes, cut on a UTF-8 boundary.
std::string close_reason_text(std::string_view text);

// Broadcast lag accounting: lost items are summed and reported at most once per
// 60 whole seconds, with the first lag that arrives after that.
class LagCounter {
public:
    using Clock = std::chrono::steady_clock;
    explicit LagCounter(Clock::time_point start) : last_report_(start) {}
    // Adds n lost items at `now`; returns the total to report, if one is due.
    std::optional<std::uint64_t> on_lag(std::uint64_t n, Clock::time_point now);

private:
    std::uint64_t skipped_ = 0;
    Clock::time_point last_report_;
};

// The whole connection. Fails only when the HelloAck or an identity frame
// cannot be sent ("ws send: ..."); every other ending is success.
boost::asio::awaitable<Status> connection_task(ConnectionContext ctx);

}  // namespace cvsb::transport
