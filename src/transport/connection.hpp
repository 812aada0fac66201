// One portal WebSocket connection from hand-over to end: wait for the Hello (at
// most the context's time limit), check its token, describe the program and
// every channel, take the stream and the shared mic selection, subscribe to the
// pipeline, then forward its items as audio and sidecar frames while answering
// the portal's mic-selection requests.
//
// A reader task feeds the socket's messages one at a time into the main loop,
// which waits on that, the pipeline and the eviction signal together and then
// serves each source that is ready, once per turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace cvsb::transport {

enum class ConnectionState : std::uint8_t { AwaitingHello = 0, Streaming = 1, Done = 2 };

// "AwaitingHello", "Streaming", "Done".
std::string_view fmt_connection_state(ConnectionState s);

// The version sent in HelloAck: the program's one version, as /version reports it.
std::string helper_version_string();

// "ws send: <library text>".
Error ws_send_error(std::string_view library_text);

// The close reason as sent: tokens redacted, at most 123 bytes, cut on a UTF-8 boundary.
std::string close_reason_text(std::string_view text);

// Whether RFC 6455 lets a Close frame carry this code (0: a Close without one).
bool close_code_allowed_on_wire(std::uint16_t code);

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

}  // namespace cvsb::transport
