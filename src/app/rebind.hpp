// The rebind watcher: a detached thread ("cvsb-rebind-watch") that relaunches the
// program when devices of its mic array come back: devices of the saved array
// that were missing at start-up, devices whose stream failed while running (of
// the saved array, or of the automatic array when none is saved), and devices
// that were listed at start but did not open. Every 5 s it looks at the streams
// and, while a slot is missing or failed, counts how many slots bind to
// connected devices the listing calls usable; two polls in a row above the
// count of slots bound and working ask for a restart. It also reopens
// (restarts) a capture with a channel that stays stalled without failing while
// its device is listed: two polls in a row, not before the program has run a
// minute, at most once a minute.
//
// A restart is asked for only when it can help: a trial stream of its own on
// each device the array binds now (trial_open) must get samples on a device
// whose slot gets none now, and a new start must open at least as many mics as
// are open now. The run decision (ui/run_decision) takes the request; while a
// restart is under way the watcher waits, and goes on when it was given up; it
// ends when the program quits. After 720 counting polls it stops waiting for
// devices that are not listed (it warns once), but keeps recovering the
// capture: streams that fail or go quiet later, devices listed that do not open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "capture/trial_open.hpp"
#include "registry/device_prefs.hpp"
#include "ui/run_decision.hpp"

namespace cvsb::app {

inline constexpr std::chrono::seconds kRebindPollPeriod{5};
// A capture with a channel that stopped delivering is reopened at most this
// often: not before the program (each restart starts anew) has run this long,
// nor sooner than this after a trial that found a reopening would not help.
inline constexpr std::chrono::seconds kQuietReopenEvery{60};

// A device that was listed at start but gave its slots no stream.
struct FailedOpen {
    std::string device;
    std::uint64_t slots = 1;
    bool operator==(const FailedOpen&) const = default;
};

struct RebindWatch {
    std::vector<registry::ArrayMember> saved_slots;
    std::shared_ptr<ui::RunDecision> decision;
    std::uint64_t bound_at_boot = 0;
    std::uint64_t saved_count = 0;
    std::uint32_t hits = 0;
    std::uint32_t polls = 0;
    std::uint32_t threshold = 2;
    std::uint32_t limit = 720;
    // The running capture's status of each slot, index for index (shorter, or
    // null entries, where a slot has no channel): a slot whose stream failed no
    // longer counts as bound.
    std::vector<std::shared_ptr<capture::SlotStatus>> slot_statuses;
    // Each slot's arrival counters, index for index (null where unknown): a
    // stalled slot whose count still grows delivers, if in bursts.
    std::vector<std::shared_ptr<capture::TimingCell>> timing_cells;
    // Devices that did not open at start (their slots' statuses read failed).
    std::vector<FailedOpen> failed_opens;
    // Slots bound at start that got no stream and have no status of their own
    // (a saved array that did not open at all): they do not count as working.
    std::uint64_t unopened_slots = 0;
    // Which slots got a stream at start, index for index with slot_statuses: a
    // slot among them that stays stalled (without failing) while its device is
    // listed is reopened.
    std::vector<bool> streaming;
    std::uint32_t quiet_hits = 0;  // consecutive polls that found a slot so
    std::uint32_t wakes = 0;       // poll periods since the watch started
    // Each slot's arrival count at the last wake.
    std::vector<std::uint64_t> delivered_seen;
    // The wake of the last trial for a stalled slot that did not help: the next waits a minute.
    std::optional<std::uint32_t> quiet_trial_at;
    // Once the limit is reached: how many slots are still awaited (those whose
    // devices were listed then); none before.
    std::optional<std::uint64_t> awaited_after_limit;
};

// What a poll does besides counting; tests replace them to run in virtual time.
struct RebindOps {
    std::function<void(std::chrono::milliseconds)> sleep;
    // Takes a fresh inventory and binds the saved slots to it: each slot's
    // usable device now, or none (bind_usable_array_slots).
    std::function<std::vector<std::optional<std::string>>(const std::vector<registry::ArrayMember>& saved_slots)> bind_now;
    // A trial of the named devices, one outcome per name (trial_open_devices).
    std::function<std::vector<capture::TrialOpen>(const std::vector<std::string>& devices)> trial;
};

// Each saved slot's device in `inventory` (stable id, exact name, normalised
// name; all slots, no cut at 18), or none. Reads the identity store; writes nothing.
std::vector<std::optional<std::string>> bind_array_slots(const std::vector<registry::ArrayMember>& saved_slots,
                                                         const std::vector<capture::InputDeviceInfo>& inventory);
// The same, but a slot whose device the listing calls not usable (it runs at
// another rate, or delivers its samples in long blocks) binds to none: a start
// would not get its samples, so it is no reason to try or to restart.
std::vector<std::optional<std::string>> bind_usable_array_slots(const std::vector<registry::ArrayMember>& saved_slots,
                                                                const std::vector<capture::InputDeviceInfo>& inventory);
// How many of them bind (usable or not).
std::uint64_t count_bound_array_slots(const std::vector<registry::ArrayMember>& saved_slots,
                                      const std::vector<capture::InputDeviceInfo>& inventory);
// Real sleeps and inventories from `host` at 48000 Hz; trials on a host of their
// own from `trial_host` (a fresh connection, as a new start would have; empty:
// on `host`), waiting `trial_wait` for samples.
RebindOps real_rebind_ops(std::shared_ptr<platform::AudioHost> host,
                          std::function<std::shared_ptr<platform::AudioHost>()> trial_host = {},
                          std::chrono::milliseconds trial_wait = capture::kTrialWait);

// What to watch: the saved array (`members`, when one is active) with the
// capture's statuses when the capture was opened from it; else the devices of the
// automatic capture. None without an array to watch.
std::optional<RebindWatch> make_rebind_watch(const std::optional<std::vector<registry::ArrayMember>>& members,
                                             const std::vector<capture::InputDeviceInfo>& inventory,
                                             const capture::CaptureHandle* capture,
                                             std::shared_ptr<ui::RunDecision> decision);

// Starts the watcher thread unless there is nothing that could come back (an
// empty array, or every slot bound and none with a stream that could fail); the
// thread owns `watch`.
void start_rebind_watcher(RebindWatch watch, RebindOps ops);
// The thread's body.
void run_rebind_watcher(RebindWatch watch, const RebindOps& ops);

}  // namespace cvsb::app
