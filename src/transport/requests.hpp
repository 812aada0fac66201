// What a portal connection answers: the greeting after a verified Hello and the
// replies to the portal's mic-selection requests (channel map, measure, live
// zone). Each procedure does its part on the shared selection, logs its events
// when `log_events` says so (target corvella_sonobridge::transport::connection;
// peer texts capped and tokens redacted) and returns the reply to send, or none
// when the request gets no reply. Sending is the connection's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/messages.hpp"
#include "transport/connection_context.hpp"

namespace cvsb::transport {

// HelloAck: version, channel count, 48000 Hz, the OS family, the open failures.
protocol::HelloAck make_hello_ack(const ConnectionContext& ctx);

// One ChannelIdentityFrame per channel, in descriptor order (labels and zones
// trimmed; identity state and silence from the slot status).
std::vector<protocol::ChannelIdentityFrame> make_identity_frames(const ConnectionContext& ctx);

// ChannelMapAck, or none when refused (over 64 entries, or not the owner).
std::optional<protocol::HandshakeMessage> answer_channel_map(const ConnectionContext& ctx, std::uint64_t generation,
                                                             protocol::ChannelMap map, bool log_events);

// MeasureAck, or none when this connection no longer owns the selection.
std::optional<protocol::HandshakeMessage> answer_measure(const ConnectionContext& ctx, std::uint64_t generation,
                                                         const protocol::Measure& measure, bool log_events);

// SetLiveZoneAck, always (with the zone in force and an error when refused).
protocol::HandshakeMessage answer_live_zone(const ConnectionContext& ctx, std::uint64_t generation,
                                            const protocol::SetLiveZone& request, bool log_events);

}  // namespace cvsb::transport
