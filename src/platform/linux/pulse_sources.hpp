// What the PulseAudio host makes of the server's sources, as plain values so it
// can be tested without a server: the device name of each source and the one
// configuration range a source offers.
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

// The source's own channel count at its own rate, delivered as 32-bit float: the
// server converts sample formats exactly, but another rate would go through its
// resampler, so no other rate is offered. None for a source without channels.
std::vector<ConfigRange> native_input_configs(std::uint16_t channels, std::uint32_t rate);

}  // namespace cvsb::platform
