#include "app/rebind.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "capture/inventory_ids.hpp"
#include "log/logging.hpp"
#include "registry/mic_identity.hpp"
#include "platform/thread_name.hpp"
#include "util/error.hpp"

namespace cvsb::app {
namespace {
constexpr const char* kRebindTarget = "corvella_sonobridge::rebind";
}

std::vector<std::optional<std::string>> bind_array_slots(const std::vector<registry::ArrayMember>& saved_slots,
                                                         const std::vector<capture::InputDeviceInfo>& inventory) {
    std::vector<std::optional<std::string>> devices;
    for (const auto& b : match_saved_members(saved_slots, inventory, registry::load_identity_store())) {
        devices.push_back(b.device && b.rule != capture::SlotBindRule::Missing ? b.device : std::nullopt);
    }
    return devices;
}

std::vector<std::optional<std::string>> bind_usable_array_slots(const std::vector<registry::ArrayMember>& saved_slots,
                                                                const std::vector<capture::InputDeviceInfo>& inventory) {
    std::vector<std::optional<std::string>> devices = bind_array_slots(saved_slots, inventory);
    for (auto& device : devices) {
        if (!device) continue;
        const auto listed = std::find_if(inventory.begin(), inventory.end(),
                                         [&](const capture::InputDeviceInfo& d) { return d.name == *device; });
        if (listed == inventory.end() || !listed->usable) device.reset();
    }
    return devices;
}

namespace {
std::uint64_t count_bound(const std::vector<std::optional<std::string>>& devices) {
    return static_cast<std::uint64_t>(
        std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d.has_value(); }));
}
}  // namespace

std::uint64_t count_bound_array_slots(const std::vector<registry::ArrayMember>& saved_slots,
                                      const std::vector<capture::InputDeviceInfo>& inventory) {
    return count_bound(bind_array_slots(saved_slots, inventory));
}

RebindOps real_rebind_ops(std::shared_ptr<platform::AudioHost> host,
                          std::function<std::shared_ptr<platform::AudioHost>()> trial_host,
                          std::chrono::milliseconds trial_wait) {
    return RebindOps{
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        [host](const std::vector<registry::ArrayMember>& saved) {
            return bind_usable_array_slots(saved, capture::list_input_devices(*host, util::kCaptureSampleRate));
        },
        [host, trial_host, trial_wait](const std::vector<std::string>& devices) {
            const auto on = trial_host ? trial_host() : host;
            return capture::trial_open_devices(*on, devices, util::kCaptureSampleRate, trial_wait);
        },
    };
}

namespace {

// The saved array's devices that were listed but gave their slots no stream:
// their holes' statuses read failed; the failure frames name the devices.
std::vector<FailedOpen> saved_slots_not_opened(const capture::CaptureHandle& capture) {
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
void watch_saved_array_not_opened(const std::vector<capture::InputDeviceInfo>& inventory, RebindWatch& w) {
    for (const auto& b : match_saved_members(w.saved_slots, inventory, registry::load_identity_store())) {
        if (!b.device || b.rule == capture::SlotBindRule::Missing) continue;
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
// watch as slots whose stream failed; not those the listing calls not usable
// (another rate, samples in long blocks): the automatic array never takes them.
void add_devices_not_opened(const capture::CaptureHandle& capture,
                            const std::vector<capture::InputDeviceInfo>& inventory, RebindWatch& w) {
    auto unusable = [&](const std::string& name) {
        return std::any_of(inventory.begin(), inventory.end(),
                           [&](const capture::InputDeviceInfo& d) { return d.name == name && !d.usable; });
    };
    for (const auto& f : capture.open_failures) {
        if (f.slot || f.reason == "not connected" || unusable(f.os_name)) continue;
        auto status = std::make_shared<capture::SlotStatus>();
        status->stream_failed = true;
        w.saved_slots.push_back(registry::ArrayMember{f.os_name, std::nullopt, std::nullopt});
        w.slot_statuses.push_back(std::move(status));
        w.timing_cells.push_back(nullptr);
        w.streaming.push_back(false);
        w.failed_opens.push_back(FailedOpen{f.os_name, 1});
    }
}

}  // namespace

std::optional<RebindWatch> make_rebind_watch(const std::optional<std::vector<registry::ArrayMember>>& members,
                                             const std::vector<capture::InputDeviceInfo>& inventory,
                                             const capture::CaptureHandle* capture,
                                             std::shared_ptr<ui::RunDecision> decision) {
    RebindWatch w;
    w.decision = std::move(decision);
    const bool have_lists = capture && capture->channels && capture->slot_statuses;
    if (members) {
        w.saved_slots = *members;
        if (have_lists && capture->from_saved_array) {
            w.slot_statuses = *capture->slot_statuses;
            if (capture->timing_cells) w.timing_cells = *capture->timing_cells;
            w.failed_opens = saved_slots_not_opened(*capture);
            for (const auto& slot : capture->slots) w.streaming.push_back(slot.stream != nullptr);
        } else {
            watch_saved_array_not_opened(inventory, w);
        }
    } else if (have_lists && !capture->channels->empty()) {
        // The automatic array: the devices it opened, by their names now.
        const auto& channels = *capture->channels;
        const auto& statuses = *capture->slot_statuses;
        const std::size_t n = capture->topology == capture::CaptureTopology::SingleMultiChannelDevice ? 1 : channels.size();
        for (std::size_t i = 0; i < n && i < statuses.size(); ++i) {
            w.saved_slots.push_back(registry::ArrayMember{channels[i].product.value_or(channels[i].device_uid), std::nullopt,
                                                std::nullopt});
            w.slot_statuses.push_back(statuses[i]);
            w.timing_cells.push_back(capture->timing_cells && i < capture->timing_cells->size()
                                         ? (*capture->timing_cells)[i]
                                         : nullptr);
            w.streaming.push_back(true);
        }
        if (capture->topology == capture::CaptureTopology::MultiDevice) add_devices_not_opened(*capture, inventory, w);
    } else {
        return std::nullopt;
    }
    w.saved_count = w.saved_slots.size();
    w.bound_at_boot = count_bound_array_slots(w.saved_slots, inventory);
    return w;
}


namespace {

bool slot_failed(const RebindWatch& watch, std::size_t i) {
    return i < watch.slot_statuses.size() && watch.slot_statuses[i] &&
           watch.slot_statuses[i]->stream_failed.load(std::memory_order_relaxed);
}

std::uint64_t failed_slots(const RebindWatch& watch) {
    std::uint64_t failed = 0;
    for (std::size_t i = 0; i < watch.slot_statuses.size(); ++i) failed += slot_failed(watch, i);
    return failed;
}

// The slots that got a stream at start and stay stalled without failing: the
// pipeline reads them absent and no sample arrived since the last wake (a
// source that delivers in bursts is not quiet). Takes the arrival counts.
std::vector<std::size_t> quiet_slots(RebindWatch& watch) {
    std::vector<std::size_t> quiet;
    watch.delivered_seen.resize(watch.slot_statuses.size(), 0);
    for (std::size_t i = 0; i < watch.slot_statuses.size(); ++i) {
        const auto& cell = i < watch.timing_cells.size() ? watch.timing_cells[i] : nullptr;
        const std::uint64_t count = cell ? cell->delivered.load(std::memory_order_relaxed) : 0;
        const bool grew = count != watch.delivered_seen[i];
        watch.delivered_seen[i] = count;
        const auto& status = watch.slot_statuses[i];
        if (i >= watch.streaming.size() || !watch.streaming[i] || !status || slot_failed(watch, i)) continue;
        if (status->state.load(std::memory_order_relaxed) == capture::kSlotAbsent && !grew) quiet.push_back(i);
    }
    return quiet;
}

// What a restart would change, judged by a trial of the devices the array binds now.
struct TrialVerdict {
    std::uint64_t gains = 0;       // slots without samples now whose device delivers to the trial
    std::uint64_t would_open = 0;  // slots whose device opens for the trial
    std::uint64_t open_now = 0;    // slots whose stream has not failed
    std::string trial;             // each device's outcome, for the log
    bool helps() const { return gains > 0 && would_open >= open_now; }
};

TrialVerdict judge_restart(const RebindWatch& watch, const std::vector<std::optional<std::string>>& bound,
                           const std::vector<std::size_t>& quiet, const RebindOps& ops) {
    std::vector<std::string> devices;
    for (const auto& d : bound) {
        if (d && std::find(devices.begin(), devices.end(), *d) == devices.end()) devices.push_back(*d);
    }
    const std::vector<capture::TrialOpen> outcomes =
        devices.empty() ? std::vector<capture::TrialOpen>{} : ops.trial(devices);
    auto outcome_of = [&](const std::optional<std::string>& d) {
        if (!d) return capture::TrialOpen::NotListed;
        const auto at = static_cast<std::size_t>(std::find(devices.begin(), devices.end(), *d) - devices.begin());
        return at < outcomes.size() ? outcomes[at] : capture::TrialOpen::Fails;
    };
    TrialVerdict v;
    for (std::size_t k = 0; k < devices.size(); ++k) {
        v.trial += fmt::format("{}{}: {}", k == 0 ? "" : ", ", devices[k],
                               capture::trial_open_text(outcome_of(devices[k])));
    }
    for (std::size_t i = 0; i < watch.saved_count; ++i) {
        const auto outcome = outcome_of(i < bound.size() ? bound[i] : std::nullopt);
        v.would_open += outcome == capture::TrialOpen::Delivers || outcome == capture::TrialOpen::Silent;
        const bool open = i < watch.streaming.size() && watch.streaming[i] && i < watch.slot_statuses.size() &&
                          watch.slot_statuses[i] && !slot_failed(watch, i);
        v.open_now += open;
        const bool delivers_now = open && std::find(quiet.begin(), quiet.end(), i) == quiet.end();
        v.gains += !delivers_now && outcome == capture::TrialOpen::Delivers;
    }
    return v;
}

// At most one trial a minute for stalled slots whose last trial did not help.
bool trial_due(const std::optional<std::uint32_t>& last, std::uint32_t wakes) {
    return !last || (wakes - *last) * kRebindPollPeriod >= kQuietReopenEvery;
}

// Why a trial found a restart would not help: INFO the first time, DEBUG while
// the reason stays the same.
void log_no_restart(std::string& last, const char* message, const TrialVerdict& v, std::uint64_t stalled) {
    const std::string key = fmt::format("{}|{}|{}", message, v.trial, v.open_now);
    const auto level = key == last ? logging::Level::Debug : logging::Level::Info;
    last = key;
    logging::emit(level, kRebindTarget, message,
                  {logging::num("stalled_channels", stalled), logging::num("open_now", v.open_now),
                   logging::num("would_open", v.would_open), logging::text("trial", v.trial)});
}

std::string channel_list(const std::vector<std::size_t>& slots) {
    std::string out = "[";
    for (std::size_t k = 0; k < slots.size(); ++k) out += fmt::format("{}{}", k == 0 ? "" : ", ", slots[k]);
    return out + "]";
}

// True when the restart was accepted (or one is under way already); a refusal
// was logged and noted by the decision, and is tried again at a later decision.
bool request_restart(RebindWatch& watch) { return !watch.decision->request_restart().has_value(); }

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

namespace {

// One wake's reading of the capture and of the devices the array binds now.
struct WatchRound {
    std::uint64_t failed = 0;               // slots whose stream failed or never opened
    std::uint64_t working = 0;              // slots bound at start whose stream still works
    std::vector<std::size_t> quiet;         // slots that stay stalled without failing
    std::vector<std::optional<std::string>> bound;  // the array's devices listed now
    std::uint64_t bound_now = 0;
};

struct Refusals {
    std::string quiet;  // the last reason a quiet capture was not reopened
    std::string back;   // the last reason returned devices brought no restart
};

// Why a trial does not help: no device delivers to it, or a new start would
// open fewer mics than are open now.
const char* refusal(const TrialVerdict& v, const char* nothing_delivers, const char* fewer_mics) {
    return v.gains == 0 ? nothing_delivers : fewer_mics;
}

// A channel that stays stalled while its device is listed: reopen the capture
// once a trial shows a new start gets its samples. True when a restart was
// accepted.
bool reopen_quiet_capture(RebindWatch& watch, const WatchRound& r, const RebindOps& ops, Refusals& refusals) {
    const bool quiet_listed = std::any_of(r.quiet.begin(), r.quiet.end(),
                                          [&](std::size_t i) { return i < r.bound.size() && r.bound[i]; });
    watch.quiet_hits = quiet_listed ? watch.quiet_hits + 1 : 0;
    if (watch.quiet_hits < watch.threshold || watch.wakes * kRebindPollPeriod < kQuietReopenEvery ||
        !trial_due(watch.quiet_trial_at, watch.wakes)) {
        return false;
    }
    watch.quiet_hits = 0;
    const TrialVerdict v = judge_restart(watch, r.bound, r.quiet, ops);
    if (!v.helps()) {
        watch.quiet_trial_at = watch.wakes;
        log_no_restart(refusals.quiet,
                       refusal(v,
                               "channels of the capture stay stalled, but a trial stream on their devices gets no "
                               "samples either — not reopening",
                               "channels of the capture stay stalled, but a new start would open fewer mics than "
                               "are open now — not reopening"),
                       v, r.quiet.size());
        return false;
    }
    if (r.quiet.size() == v.open_now) {
        logging::warn(kRebindTarget,
                      "every channel of the capture stopped delivering while its devices are listed — "
                      "reopening the capture",
                      {logging::num("stalled_channels", r.quiet.size()),
                       logging::num("poll_secs", static_cast<std::int64_t>(kRebindPollPeriod.count()))});
    } else {
        logging::warn(kRebindTarget,
                      "a channel of the capture stopped delivering while its device delivers to a trial "
                      "stream — reopening the capture",
                      {logging::structural("channels", channel_list(r.quiet)), logging::num("open_now", v.open_now)});
    }
    return request_restart(watch);
}

// Devices of the array are listed again: restart to bind them, once a trial
// shows a new start gets their samples. True when a restart was accepted.
bool rebind_returned_devices(RebindWatch& watch, const WatchRound& r, const RebindOps& ops, Refusals& refusals) {
    if (r.bound_now <= r.working) {
        watch.hits = 0;
        return false;
    }
    watch.hits += 1;
    if (watch.hits < watch.threshold) return false;
    watch.hits = 0;
    const TrialVerdict v = judge_restart(watch, r.bound, r.quiet, ops);
    if (!v.helps()) {
        log_no_restart(refusals.back,
                       refusal(v,
                               "devices of the array are listed, but a trial stream on them gets no samples — not "
                               "restarting yet",
                               "devices of the array are listed, but a new start would open fewer mics than are "
                               "open now — not restarting yet"),
                       v, r.quiet.size());
        return false;
    }
    const auto* message = "saved mic-array devices are back — restarting to bind them";
    if (r.failed > 0) {
        logging::info(kRebindTarget, message,
                      {logging::num("bound_at_boot", watch.bound_at_boot), logging::num("bound_now", r.bound_now),
                       logging::num("failed_slots", r.failed)});
    } else {
        logging::info(kRebindTarget, message,
                      {logging::num("bound_at_boot", watch.bound_at_boot), logging::num("bound_now", r.bound_now)});
    }
    return request_restart(watch);
}

// Past the watcher's limit, devices not listed now are no longer waited for;
// the capture's own recovery (failed and quiet streams) goes on.
void stop_awaiting_absent_devices(RebindWatch& watch, const WatchRound& r) {
    if (watch.awaited_after_limit || watch.polls < watch.limit) return;
    logging::warn(kRebindTarget, "saved mic-array devices never arrived — no longer watching",
                  {logging::num("bound_at_boot", watch.bound_at_boot), logging::num("bound_now", r.bound_now)});
    watch.awaited_after_limit = std::max(r.working, r.bound_now);
}

}  // namespace

void run_rebind_watcher(RebindWatch watch, const RebindOps& ops) {
    bool told_failed = !watch.failed_opens.empty();  // said when the watch started
    Refusals refusals;
    for (;;) {
        ops.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kRebindPollPeriod));
        const ui::RunNext next = watch.decision->next();
        if (next == ui::RunNext::Quit) return;
        if (next == ui::RunNext::Restart) {
            // The program ends, or the restart is given up and the watch goes on.
            watch.hits = 0;
            watch.quiet_hits = 0;
            continue;
        }
        watch.wakes += 1;
        WatchRound r;
        r.failed = failed_slots(watch) + watch.unopened_slots;
        r.working = watch.bound_at_boot - std::min(r.failed, watch.bound_at_boot);
        r.quiet = quiet_slots(watch);
        // While every slot awaited works and none stays stalled there is nothing
        // to wait for and nothing to enumerate.
        if (r.working >= watch.awaited_after_limit.value_or(watch.saved_count) && r.quiet.empty()) {
            watch.hits = 0;
            watch.quiet_hits = 0;
            continue;
        }
        if (r.failed > 0 && !told_failed) {
            told_failed = true;
            logging::info(kRebindTarget, "a mic of the array stopped — watching for it to come back",
                          {logging::num("failed_slots", r.failed),
                           logging::num("poll_secs", static_cast<std::int64_t>(kRebindPollPeriod.count()))});
        }
        r.bound = ops.bind_now(watch.saved_slots);
        r.bound_now = count_bound(r.bound);
        watch.polls += 1;

        if (reopen_quiet_capture(watch, r, ops, refusals)) continue;
        if (rebind_returned_devices(watch, r, ops, refusals)) continue;
        stop_awaiting_absent_devices(watch, r);
    }
}

}  // namespace cvsb::app
