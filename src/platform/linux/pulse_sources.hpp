// What the PulseAudio host makes of the server's sources, as plain values so it
// can be tested without a server: the device name of each source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_host.hpp"

namespace cvsb::platform {

struct ServerSource {
    std::string server_name;  // unique on the server; for USB devices it carries vendor, model, serial or port
    std::string description;  // what the desktop shows; empty when the source has none
};

// The device name of each source, index for index: its description (its server
// name when it has none), with "2- ", "3- " ... in front when several sources share
// it. Sharers are numbered in the order of their server names, not of enumeration,
// so the same two devices keep their names when one is plugged in again.
std::vector<std::string> name_sources(const std::vector<ServerSource>& sources);

}  // namespace cvsb::platform
