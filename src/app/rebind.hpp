// The rebind watcher: a detached thread ("cvsb-rebind-watch") that relaunches the
// program when devices of its mic array come back: devices of the saved array
// that were missing at start-up, and devices whose stream failed while running
// (of the saved array, or of the automatic array when none is saved), and
// devices that were listed at start but did not open, once they open. Every 5 s
// it looks at the failed streams and, while a slot is missing, counts how many
// slots bind to connected devices; two polls in a row above the count of slots
// bound and working arm the restart watchdog and request a restart. It gives up
// after 720 counting polls and ends as soon as anyone has requested a restart.
// It also reopens (restarts) a capture whose every stream went quiet without
// failing while its devices are listed: two polls in a row, at most once a minute.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "registry/device_prefs.hpp"

namespace cvsb {

inline constexpr std::chrono::seconds kRebindPollPeriod{5};
// A capture whose every channel stopped delivering is reopened at most this
// often: not before the program (each restart starts anew) has run this long.
inline constexpr std::chrono::seconds kQuietReopenEvery{60};

// A device that was listed at start but gave its slots no stream.
struct FailedOpen {
    std::string device;
    std::uint64_t slots = 1;
    bool operator==(const FailedOpen&) const = default;
};

struct RebindWatch {
    std::vector<ArrayMember> saved_slots;
    std::shared_ptr<std::atomic<bool>> restart_requested;
    std::uint64_t bound_at_boot = 0;
    std::uint64_t saved_count = 0;
    std::uint32_t hits = 0;
    std::uint32_t polls = 0;
    std::uint32_t threshold = 2;
    std::uint32_t limit = 720;
    // The running capture's status of each slot, index for index (shorter, or
    // null entries, where a slot has no channel): a slot whose stream failed no
    // longer counts as bound.
    std::vector<std::shared_ptr<audio::SlotStatus>> slot_statuses;
    // Devices that did not open at start (their slots' statuses read failed):
    // they count as bound again only once a stream on them opens.
    std::vector<FailedOpen> failed_opens;
    // Slots bound at start that got no stream and have no status of their own
    // (a saved array that did not open at all): they do not count as working.
    std::uint64_t unopened_slots = 0;
    // Which slots got a stream at start, index for index with slot_statuses: a
    // capture all of whose streams went quiet (stalled, without failing) while
    // their devices are listed is reopened.
    std::vector<bool> streaming;
    std::uint32_t quiet_hits = 0;  // consecutive polls that found it so
    std::uint32_t wakes = 0;       // poll periods since the watch started
};

// What a poll does besides counting; tests replace them to run in virtual time.
struct RebindOps {
    std::function<void(std::chrono::milliseconds)> sleep;
    // Takes a fresh inventory and counts the saved slots it binds.
    std::function<std::uint64_t(const std::vector<ArrayMember>& saved_slots)> count_bound_now;
    std::function<void()> arm_watchdog;
    // True while the named device is listed but a stream on it does not open
    // (a trial stream, dropped at once); empty: every listed device opens.
    std::function<bool(const std::string& device)> fails_to_open = {};
    // Why a restart cannot happen now (a new copy could not take over), or
    // none; empty: nothing stands in the way. A refused restart is tried again
    // at the watcher's next decision.
    std::function<std::optional<std::string>()> restart_refused = {};
    // The watcher goes on while a restart is under way and after its own
    // request, so that a restart that did not happen is tried again; otherwise
    // (tests of the plain watch) it ends once a restart was requested.
    bool outlives_restart_requests = false;
};

// The saved slots that bind to a device of `inventory` (stable id, exact name,
// normalised name; all slots, no cut at 18). Reads the identity store; writes nothing.
std::uint64_t count_bound_array_slots(const std::vector<ArrayMember>& saved_slots,
                                      const std::vector<audio::InputDeviceInfo>& inventory);
// Real sleeps, inventories from `host` at 48000 Hz, the real restart watchdog.
RebindOps real_rebind_ops(std::shared_ptr<platform::AudioHost> host);

// What to watch: the saved array (`members`, when one is active) with the
// capture's statuses when the capture was opened from it; else the devices of the
// automatic capture. None without an array to watch.
std::optional<RebindWatch> make_rebind_watch(const std::optional<std::vector<ArrayMember>>& members,
                                             const std::vector<audio::InputDeviceInfo>& inventory,
                                             const audio::CaptureHandle* capture,
                                             std::shared_ptr<std::atomic<bool>> restart_requested);

// Starts the watcher thread unless there is nothing that could come back (an
// empty array, or every slot bound and none with a stream that could fail); the
// thread owns `watch`.
void start_rebind_watcher(RebindWatch watch, RebindOps ops);
// The thread's body.
void run_rebind_watcher(RebindWatch watch, const RebindOps& ops);

}  // namespace cvsb
