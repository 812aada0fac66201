// The rebind watcher: when a saved mic array started with some of its devices
// missing, a detached thread ("cvsb-rebind-watch") polls every 5 s how many
// saved slots bind to connected devices; two polls in a row above the count at
// start-up arm the restart watchdog and request a restart. It gives up after
// 720 polls and ends as soon as anyone has requested a restart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "capture/capture.hpp"
#include "registry/device_prefs.hpp"

namespace cvsb {

inline constexpr std::chrono::seconds kRebindPollPeriod{5};

struct RebindWatch {
    std::vector<ArrayMember> saved_slots;
    std::shared_ptr<std::atomic<bool>> restart_requested;
    std::uint64_t bound_at_boot = 0;
    std::uint64_t saved_count = 0;
    std::uint32_t hits = 0;
    std::uint32_t polls = 0;
    std::uint32_t threshold = 2;
    std::uint32_t limit = 720;
};

// What a poll does besides counting; tests replace them to run in virtual time.
struct RebindOps {
    std::function<void(std::chrono::milliseconds)> sleep;
    // Takes a fresh inventory and counts the saved slots it binds.
    std::function<std::uint64_t(const std::vector<ArrayMember>& saved_slots)> count_bound_now;
    std::function<void()> arm_watchdog;
};

// The saved slots that bind to a device of `inventory` (stable id, exact name,
// normalised name; all slots, no cut at 18). Reads the identity store; writes nothing.
std::uint64_t count_bound_array_slots(const std::vector<ArrayMember>& saved_slots,
                                      const std::vector<audio::InputDeviceInfo>& inventory);
// Real sleeps, inventories from `host` at 48000 Hz, the real restart watchdog.
RebindOps real_rebind_ops(std::shared_ptr<platform::AudioHost> host);

// Starts the watcher thread unless every saved slot is bound (or the array is
// empty); the thread owns `watch`.
void start_rebind_watcher(RebindWatch watch, RebindOps ops);
// The thread's body.
void run_rebind_watcher(RebindWatch watch, const RebindOps& ops);

}  // namespace cvsb
