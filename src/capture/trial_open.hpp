// A short trial of devices: what a new capture on them would get now. One
// stream of its own per device, opened side by side under one deadline, kept
// until each has delivered samples or the wait is over, then dropped. Nothing
// reaches a capture's rings or records. A recovery that would restart the
// program asks this first, so that it never trades a running capture for one
// that opens fewer mics or gets no samples either.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_host.hpp"

namespace cvsb::capture {

// Samples came (Delivers); it opened but nothing came within the wait (Silent);
// it did not open (Fails); no listed device with input configurations has that
// name (NotListed).
enum class TrialOpen : std::uint8_t { Delivers, Silent, Fails, NotListed };
std::string_view trial_open_text(TrialOpen t);

// How long a trial waits for samples once its streams are open: a stream that
// delivers hands over its first fragment within a few capture periods.
inline constexpr std::chrono::milliseconds kTrialWait{2000};

// One outcome per name, in the order given (a name given twice is tried once).
std::vector<TrialOpen> trial_open_devices(platform::AudioHost& host, const std::vector<std::string>& names,
                                          std::uint32_t sample_rate, std::chrono::milliseconds wait = kTrialWait);

}  // namespace cvsb::capture
