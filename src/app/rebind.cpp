#include "app/rebind.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "capture/inventory_ids.hpp"
#include "log/logging.hpp"
#include "registry/mic_identity.hpp"
#include "app/restart.hpp"
#include "platform/gui_window.hpp"
#include "platform/thread_name.hpp"
#include "util/error.hpp"

namespace cvsb {
namespace {
constexpr const char* kRebindTarget = "corvella_sonobridge::rebind";
}

std::uint64_t count_bound_array_slots(const std::vector<ArrayMember>& saved_slots,
                                      const std::vector<audio::InputDeviceInfo>& inventory) {
    std::uint64_t bound = 0;
    for (const auto& b : match_saved_members(saved_slots, inventory, load_identity_store())) {
        if (b.device && b.rule != audio::SlotBindRule::Missing) ++bound;
    }
    return bound;
}

RebindOps real_rebind_ops(std::shared_ptr<platform::AudioHost> host) {
    return RebindOps{
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        [host](const std::vector<ArrayMember>& saved) {
            return count_bound_array_slots(saved, audio::list_input_devices(*host, audio::kCaptureSampleRate));
        },
        [] { arm_restart_watchdog(); },
        [host](const std::string& device) {
            return audio::try_open_device(*host, device, audio::kCaptureSampleRate) == audio::TrialOpen::Fails;
        },
        [] { return restart_refusal(); },
        true,
    };
}

namespace {

// The saved array's devices that were listed but gave their slots no stream:
// their holes' statuses read failed; the failure frames name the devices.
std::vector<FailedOpen> saved_slots_not_opened(const audio::CaptureHandle& capture) {
    std::vector<FailedOpen> out;
    for (const auto& f : capture.open_failures) {
        if (!f.slot || *f.slot >= capture.slots.size()) continue;
        const auto& status = capture.slots[*f.slot].status;
        if (!status || !status->stream_failed.load(std::memory_order_relaxed)) continue;
        auto same = std::find_if(out.begin(), out.end(), [&](const FailedOpen& o) { return o.device == f.os_name; });
        if (same != out.end()) {
            ++same->slots;
        } else {
            out.push_back(FailedOpen{f.os_name, 1});
        }
    }
    return out;
}

// A saved array that did not open at all (the program runs on the automatic
// capture, or none): its slots that bound to a listed device count as not
// opened, so the array is opened again once their devices open.
void watch_saved_array_not_opened(const std::vector<audio::InputDeviceInfo>& inventory, RebindWatch& w) {
    for (const auto& b : match_saved_members(w.saved_slots, inventory, load_identity_store())) {
        if (!b.device || b.rule == audio::SlotBindRule::Missing) continue;
        ++w.unopened_slots;
        auto same = std::find_if(w.failed_opens.begin(), w.failed_opens.end(),
                                 [&](const FailedOpen& o) { return o.device == *b.device; });
        if (same != w.failed_opens.end()) {
            ++same->slots;
        } else {
            w.failed_opens.push_back(FailedOpen{*b.device, 1});
        }
    }
}

// The automatic array's devices that were listed but did not open join the
// watch as slots whose stream failed.
void add_devices_not_opened(const audio::CaptureHandle& capture, RebindWatch& w) {
    for (const auto& f : capture.open_failures) {
        if (f.slot || f.reason == "not connected") continue;
        auto status = std::make_shared<audio::SlotStatus>();
        status->stream_failed = true;
        w.saved_slots.push_back(ArrayMember{f.os_name, std::nullopt, std::nullopt});
        w.slot_statuses.push_back(std::move(status));
        w.streaming.push_back(false);
        w.failed_opens.push_back(FailedOpen{f.os_name, 1});
    }
}

}  // namespace

std::optional<RebindWatch> make_rebind_watch(const std::optional<std::vector<ArrayMember>>& members,
                                             const std::vector<audio::InputDeviceInfo>& inventory,
                                             const audio::CaptureHandle* capture,
                                             std::shared_ptr<std::atomic<bool>> restart_requested) {
    RebindWatch w;
    w.restart_requested = std::move(restart_requested);
    const bool have_lists = capture && capture->channels && capture->slot_statuses;
    if (members) {
        w.saved_slots = *members;
        if (have_lists && capture->from_saved_array) {
            w.slot_statuses = *capture->slot_statuses;
            w.failed_opens = saved_slots_not_opened(*capture);
            for (const auto& slot : capture->slots) w.streaming.push_back(slot.stream != nullptr);
        } else {
            watch_saved_array_not_opened(inventory, w);
        }
    } else if (have_lists && !capture->channels->empty()) {
        // The automatic array: the devices it opened, by their names now.
        const auto& channels = *capture->channels;
        const auto& statuses = *capture->slot_statuses;
        const std::size_t n = capture->topology == audio::CaptureTopology::SingleMultiChannelDevice ? 1 : channels.size();
        for (std::size_t i = 0; i < n && i < statuses.size(); ++i) {
            w.saved_slots.push_back(ArrayMember{channels[i].product.value_or(channels[i].device_uid), std::nullopt,
                                                std::nullopt});
            w.slot_statuses.push_back(statuses[i]);
            w.streaming.push_back(true);
        }
        if (capture->topology == audio::CaptureTopology::MultiDevice) add_devices_not_opened(*capture, w);
    } else {
        return std::nullopt;
    }
    w.saved_count = w.saved_slots.size();
    w.bound_at_boot = count_bound_array_slots(w.saved_slots, inventory);
    return w;
}

namespace {

std::uint64_t failed_slots(const RebindWatch& watch) {
    std::uint64_t failed = 0;
    for (const auto& s : watch.slot_statuses) failed += s && s->stream_failed.load(std::memory_order_relaxed);
    return failed;
}

// The streaming slots that stopped delivering (stalled) without their stream
// failing, when every streaming slot has stopped; else 0.
std::uint64_t quiet_slots(const RebindWatch& watch) {
    std::uint64_t quiet = 0;
    for (std::size_t i = 0; i < watch.slot_statuses.size() && i < watch.streaming.size(); ++i) {
        const auto& status = watch.slot_statuses[i];
        if (!watch.streaming[i] || !status) continue;
        const bool failed = status->stream_failed.load(std::memory_order_relaxed);
        const bool stalled = status->state.load(std::memory_order_relaxed) == audio::kSlotAbsent;
        if (!failed && !stalled) return 0;  // one still delivers
        if (!failed) ++quiet;
    }
    return quiet;
}

// Slots of devices that did not open at start and, though listed, still do not.
std::uint64_t slots_still_not_opening(const RebindWatch& watch, const RebindOps& ops) {
    if (!ops.fails_to_open) return 0;
    std::uint64_t n = 0;
    for (const auto& f : watch.failed_opens) {
        if (ops.fails_to_open(f.device)) n += f.slots;
    }
    return n;
}

void request_restart(RebindWatch& watch, const RebindOps& ops) {
    ops.arm_watchdog();
    watch.restart_requested->exchange(true);
    platform::wake_gui_window();  // a hidden window sleeps until woken
}

}  // namespace

void start_rebind_watcher(RebindWatch watch, RebindOps ops) {
    const bool missing = watch.bound_at_boot < watch.saved_count;
    const bool can_fail = std::any_of(watch.slot_statuses.begin(), watch.slot_statuses.end(),
                                      [](const auto& s) { return s != nullptr; });
    if (watch.saved_count == 0 || (!missing && !can_fail && watch.failed_opens.empty())) return;
    if (missing) {
        logging::info(kRebindTarget, "saved mic-array is missing slots — watching for the devices to arrive",
                      {logging::num("bound_at_boot", watch.bound_at_boot),
                       logging::num("poll_secs", static_cast<std::int64_t>(kRebindPollPeriod.count()))});
    }
    if (!watch.failed_opens.empty()) {
        std::uint64_t slots = 0;
        for (const auto& f : watch.failed_opens) slots += f.slots;
        logging::info(kRebindTarget, "mics of the array did not open — trying them again once they open",
                      {logging::num("failed_slots", slots),
                       logging::num("poll_secs", static_cast<std::int64_t>(kRebindPollPeriod.count()))});
    }
    try {
        std::thread([watch = std::move(watch), ops = std::move(ops)]() mutable {
            platform::set_thread_name("cvsb-rebind-watch");
            run_rebind_watcher(std::move(watch), ops);
        }).detach();
    } catch (const std::system_error& e) {
        logging::warn(kRebindTarget, "failed to start the rebind watcher",
                      {logging::display("error", os_error_text(e.code().value()))});
    }
}

void run_rebind_watcher(RebindWatch watch, const RebindOps& ops) {
    bool told_failed = !watch.failed_opens.empty();  // said when the watch started
    for (;;) {
        ops.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kRebindPollPeriod));
        if (watch.restart_requested->load()) {
            if (!ops.outlives_restart_requests) return;
            watch.hits = 0;  // the program ends, or the restart did not happen and the watch goes on
            continue;
        }
        watch.wakes += 1;
        // Slots bound at start-up whose stream still works; while that is every
        // slot, and some stream delivers, there is nothing to wait for and
        // nothing to enumerate.
        const std::uint64_t failed = failed_slots(watch) + watch.unopened_slots;
        const std::uint64_t working = watch.bound_at_boot - std::min(failed, watch.bound_at_boot);
        const std::uint64_t quiet = quiet_slots(watch);
        if (working >= watch.saved_count && quiet == 0) {
            watch.hits = 0;
            watch.quiet_hits = 0;
            continue;
        }
        if (failed > 0 && !told_failed) {
            told_failed = true;
            logging::info(kRebindTarget, "a mic of the array stopped — watching for it to come back",
                          {logging::num("failed_slots", failed),
                           logging::num("poll_secs", static_cast<std::int64_t>(kRebindPollPeriod.count()))});
        }
        std::uint64_t bound_now = ops.count_bound_now(watch.saved_slots);
        watch.polls += 1;
        // Every stream quiet while its device is listed: reopen the capture.
        watch.quiet_hits = quiet > 0 && bound_now >= working ? watch.quiet_hits + 1 : 0;
        if (watch.quiet_hits >= watch.threshold && watch.wakes * kRebindPollPeriod >= kQuietReopenEvery) {
            if (ops.restart_refused && ops.restart_refused()) {
                watch.quiet_hits = 0;
                continue;
            }
            logging::warn(kRebindTarget,
                          "every channel of the capture stopped delivering while its devices are listed — reopening "
                          "the capture",
                          {logging::num("stalled_channels", quiet),
                           logging::num("poll_secs", static_cast<std::int64_t>(kRebindPollPeriod.count()))});
            request_restart(watch, ops);
            if (!ops.outlives_restart_requests) return;
            watch.quiet_hits = 0;
            continue;
        }
        // A device that did not open at start counts once a stream on it opens.
        if (bound_now > working) bound_now -= std::min(bound_now - working, slots_still_not_opening(watch, ops));
        if (bound_now > working) {
            watch.hits += 1;
            if (watch.hits >= watch.threshold) {
                // A restart that cannot happen now is tried again at the next decision.
                if (ops.restart_refused && ops.restart_refused()) {
                    watch.hits = 0;
                    continue;
                }
                if (failed > 0) {
                    logging::info(kRebindTarget, "saved mic-array devices are back — restarting to bind them",
                                  {logging::num("bound_at_boot", watch.bound_at_boot),
                                   logging::num("bound_now", bound_now), logging::num("failed_slots", failed)});
                } else {
                    logging::info(kRebindTarget, "saved mic-array devices are back — restarting to bind them",
                                  {logging::num("bound_at_boot", watch.bound_at_boot),
                                   logging::num("bound_now", bound_now)});
                }
                request_restart(watch, ops);
                if (!ops.outlives_restart_requests) return;
                watch.hits = 0;
                continue;
            }
        } else {
            watch.hits = 0;
        }
        if (watch.polls >= watch.limit) {
            logging::warn(kRebindTarget, "saved mic-array devices never arrived — no longer watching",
                          {logging::num("bound_at_boot", watch.bound_at_boot), logging::num("bound_now", bound_now)});
            return;
        }
    }
}

}  // namespace cvsb
