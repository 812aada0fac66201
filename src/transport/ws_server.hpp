// The portal server: a loopback listener on the first free port of 7866..=7876
// that answers the portal's discovery request (`GET /version`, `OPTIONS /version`)
// and upgrades the portal's WebSocket, admitting only the portal's origin. Each
// accepted socket gets a task (and strand) of its own for its whole life:
// discovery, upgrade and then the connection (transport/front_door.hpp); one whose
// peer has already closed is closed on the spot. Every waiting connection is taken
// on each wake-up, from a listen queue of the system's maximum length. What peers
// make the server log is a few records of each kind a minute (transport/peer_log.hpp).
//
//   auto handle = block_on_start_ws_server(runtime.context(), with_log(config, log), pipeline_tx);
//   ... handle->port ...
//   block_on_stop_ws_server(runtime.context(), std::move(*handle));   // normal exit
//   // or release the handle without a stop (relaunch): the server serves on.
//
// Every handle must be released before the runtime's io_context is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "capture/capture.hpp"
#include "analysis/mic_map.hpp"
#include "analysis/pipeline.hpp"
#include "build_config.hpp"
#include "log/logfile.hpp"
#include "protocol/values.hpp"
#include "util/error.hpp"
#include "util/watch.hpp"

namespace cvsb::registry {
class ChannelLabelTable;
}

namespace cvsb::transport {

inline constexpr std::uint16_t kPortRangeLow = 7866;
inline constexpr std::uint16_t kPortRangeHigh = 7876;
inline constexpr std::size_t kDefaultDoorSeats = 512;

struct WsServerConfig {
    std::string jwt_public_key_pem;
    std::string install_token;
    logging::LogHandle log;
    capture::SharedDescriptors channel_identities;
    analysis::MicSelectionHandle mic_selection;
    std::shared_ptr<registry::ChannelLabelTable> mic_labels;
    capture::SharedSlotStatuses slot_statuses;
    std::shared_ptr<const std::vector<protocol::OpenFailureFrame>> open_failures;
    std::uint16_t preferred_port = kPortRangeLow;
    boost::asio::ip::address bind_addr = boost::asio::ip::address_v4::loopback();
    // The portal's identity from the portal settings.
    std::string portal_origin = build::kDefaultPortalOrigin;
    std::string portal_issuer = build::kDefaultPortalIssuer;
    // A peer must finish its upgrade request (and take the 101) within this time.
    std::chrono::milliseconds handshake_time_limit{5000};
    // An upgraded peer must have sent an accepted Hello within this time.
    std::chrono::milliseconds hello_time_limit{10000};
    // Sockets held before their request is answered or upgraded; beyond it the
    // oldest is dropped (transport/front_door.hpp). Never more than half the
    // process's descriptors.
    std::size_t front_door_sockets = kDefaultDoorSeats;
    // Records of each kind that peers can cause, logged per minute; the rest are
    // counted in one line a minute (transport/peer_log.hpp).
    std::size_t peer_records_per_minute = 5;
};

// Replaces the configuration's log handle.
WsServerConfig with_log(WsServerConfig config, logging::LogHandle log);

struct AcceptTaskState;  // completion of the accept loop's task

struct WsServerHandle {
    boost::asio::ip::tcp::endpoint local_addr;
    util::WatchSender<bool> shutdown_tx;
    std::optional<std::shared_ptr<AcceptTaskState>> accept_task;
    std::uint16_t port = 0;
};

// "no port in 7866..=7876 available"
Error err_no_free_port();

// Validates the configuration, binds the first free port from `preferred_port`
// up to 7876 and spawns the accept loop on the calling coroutine's executor.
boost::asio::awaitable<Result<WsServerHandle>> start_ws_server(WsServerConfig config, analysis::PipelineSender pipeline_tx);

// Signals the stop and waits until the accept loop has ended and released the port.
// Live connections are left to end by their own means.
boost::asio::awaitable<void> stop_ws_server(WsServerHandle handle);

// The two above run to completion on the runtime from a thread outside it (the
// main thread), which blocks meanwhile. Never call them from a runtime worker.
Result<WsServerHandle> block_on_start_ws_server(boost::asio::io_context& runtime, WsServerConfig config,
                                                analysis::PipelineSender pipeline_tx);
void block_on_stop_ws_server(boost::asio::io_context& runtime, WsServerHandle handle);

}  // namespace cvsb::transport
