// The log targets of the portal server's records: the server and its connections.
#pragma once

#include <string_view>

namespace cvsb::transport {

inline constexpr std::string_view kServerTarget = "corvella_sonobridge::transport::ws_server";
inline constexpr std::string_view kConnectionTarget = "corvella_sonobridge::transport::connection";

}  // namespace cvsb::transport
