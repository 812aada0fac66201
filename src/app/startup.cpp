/*
 * Opens the service's capture and prepares each channel's identity, labels and calibration before
 * the workers start. open_capture_with_fallbacks tries three things in order: the saved array
 * through open_saved_array, then one capture over every listed device, then a single interface at
 * 8, 4, 2 and 1 channels. If all of them fail it returns an empty choice. A successful saved-array
 * open also writes moved device names back into the active array. bind_channel_identities binds
 * mic ids only to present channels; its descriptors and outcome feed load_and_migrate_labels,
 * load_cal_tables and resolve_startup_labels. StartAudioHost wraps the real host so that, after
 * one enumeration timeout, the rest of the start stops asking the audio service.
 */
#include "app/startup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "capture/inventory_ids.hpp"
#include "log/logging.hpp"
#include "platform/audio_host_shared.hpp"
#include "registry/stable_id_migration.hpp"

namespace cvsb::app {
namespace {
constexpr const char* kStartupTarget = "corvella_sonobridge";
constexpr std::uint32_t kRate = util::kCaptureSampleRate;

// Only the names are kept; they are logged as the devices seen when saved slots are missing.
std::vector<std::string> inventory_names(const std::vector<capture::InputDeviceInfo>& inventory) {
    std::vector<std::string> names;
    for (const auto& row : inventory) names.push_back(row.name);
    return names;
}

capture::CaptureConfig capture_config(capture::CaptureTopology topology, std::size_t n) {
    capture::CaptureConfig config;
    config.sample_rate = kRate;
    config.topology = topology;
    config.n_channels = static_cast<std::uint8_t>(n);
    return config;
}

// Attempt A: the saved array's slots; none when nothing matched or the open failed.
std::optional<capture::CaptureHandle> open_saved_array(platform::AudioHost& host,
                                                     const std::vector<capture::InputDeviceInfo>& inventory,
                                                     const std::vector<registry::ArrayMember>& members) {
    // Taken before matching so the warning below can list everything the host reported next to
    // what was missing.
    auto seen = inventory_names(inventory);
    auto slots = match_saved_members(members, inventory, registry::load_identity_store());
    // Slots past the capture's channel limit are dropped, so members beyond it are never opened;
    // rewrite_moved_names later pairs only the kept slots with the members.
    if (slots.size() > capture::MAX_CHANNELS) slots.resize(capture::MAX_CHANNELS);

    std::vector<std::string> missing;
    bool any_bound = false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto& s = slots[i];
        // A slot without a device, or whose rule is Missing, stays in slots as a hole rather than
        // being removed, so later slots keep their positions; here it is only collected for the
        // warning.
        if (!s.device || s.rule == capture::SlotBindRule::Missing) {
            missing.push_back(s.name);
            continue;
        }
        any_bound = true;
        auto rule = capture::slot_bind_rule_text(s.rule);
        // Same name as saved is a plain bind; a different name means the match rule found the
        // saved device under a new OS name, which rewrite_moved_names persists after a successful
        // open.
        if (*s.device == s.name) {
            logging::debug(kStartupTarget, "array slot bound",
                           {logging::num("slot", i), logging::text("device", *s.device), logging::text("rule", rule)});
        } else {
            logging::info(kStartupTarget, "array slot REBOUND to a renamed device",
                          {logging::num("slot", i), logging::text("saved", s.name), logging::text("opened", *s.device),
                           logging::text("rule", rule)});
        }
    }
    if (!missing.empty()) {
        auto missing_text = logging::structural_text_list(missing);
        auto seen_text = logging::structural_text_list(seen);
        logging::warn(kStartupTarget, "saved mic-array devices not connected — their slots are kept as holes",
                      {logging::structural("missing", missing_text), logging::structural("seen", seen_text)});
    }
    // Opening with every slot a hole would capture nothing, so the chain moves on to the
    // every-device attempt.
    if (!any_bound) {
        logging::warn(kStartupTarget, "no saved mic-array device is connected; falling back to auto-detect");
        return std::nullopt;
    }
    // The channel count includes the holes, e.g. three saved members with one missing still gives
    // three channels, so channel indices line up with the saved slots.
    auto config = capture_config(capture::CaptureTopology::MultiDevice, slots.size());
    config.device_slots = slots;
    auto capture = capture::start_capture(host, std::move(config));
    if (!capture) {
        logging::warn(kStartupTarget, "saved mic-array selection failed to open; falling back to auto-detect",
                      {logging::display("error", capture.error().message())});
        return std::nullopt;
    }
    logging::info(kStartupTarget, "capture started from saved mic-array selection",
                  {logging::num("n_channels", capture->channels ? capture->channels->size() : 0)});
    // Names are rewritten only after the open succeeded, so a failed open leaves the saved array
    // untouched.
    rewrite_moved_names(slots, members);
    return std::move(*capture);
}

}  // namespace

Result<std::vector<std::unique_ptr<platform::AudioDevice>>> StartAudioHost::input_devices() {
    // Once an enumeration has timed out, every later call in this start fails at once with a
    // no-answer error instead of waiting out another deadline.
    if (silent_) return platform::err_no_answer().context("not asked again in this start");
    auto listed = host_.input_devices();
    // Only a timeout silences the host; other errors are returned as they are, and the next call
    // asks again.
    if (!listed && listed.error().is(ErrorCode::timed_out)) {
        silent_ = true;
        logging::warn(kStartupTarget, "the audio service did not answer in time — this start asks it no more");
    }
    return listed;
}

std::unique_ptr<platform::AudioDevice> StartAudioHost::default_input_device() {
    // Null once silenced, so the default-input path does not contact the audio service either.
    return silent_ ? nullptr : host_.default_input_device();
}

void rewrite_moved_names(const std::vector<capture::SlotBinding>& slots, const std::vector<registry::ArrayMember>& members) {
    // Slots and members are paired by index; extra entries on either side are ignored.
    std::size_t n = std::min(slots.size(), members.size());
    std::uint64_t moved = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (slots[i].device && *slots[i].device != members[i].name) ++moved;
    }
    // Nothing moved, so the saved-array store is neither read nor written.
    if (moved == 0) return;
    auto active = registry::list_saved_arrays().active;
    // Without an active named array there is no saved entry to update, so the moved names are only
    // logged.
    if (!active) {
        logging::debug(kStartupTarget, "device names moved but no named array is active; nothing to rewrite");
        return;
    }
    std::vector<registry::ArrayMember> updated;
    // Each member is copied whole and only its name is replaced; hole slots keep their saved name,
    // and all other fields stay as saved.
    for (std::size_t i = 0; i < n; ++i) {
        registry::ArrayMember m = members[i];
        if (slots[i].device) m.name = *slots[i].device;
        updated.push_back(std::move(m));
    }
    // A failed save is only logged; the capture is already running and start-up continues.
    auto saved = save_named_array(*active, updated);
    if (saved) {
        logging::info(kStartupTarget, "saved mic-array updated to the devices' current OS names (ids kept)",
                      {logging::text("array", *active), logging::num("slots_renamed", moved)});
    } else {
        logging::warn(kStartupTarget, "could not rewrite the saved array names",
                      {logging::display("error", saved.error().chain_text()), logging::text("array", *active)});
    }
}

CaptureChoice open_capture_with_fallbacks(platform::AudioHost& host,
                                          const std::vector<capture::InputDeviceInfo>& inventory,
                                          const std::optional<std::vector<registry::ArrayMember>>& members) {
    CaptureChoice choice;
    // A saved array that opened returns at once, leaving n_devices at 0.
    if (members) {
        choice.capture = open_saved_array(host, inventory, *members);
        if (choice.capture) return choice;
    }
    if (!inventory.empty()) {
        // Uses every listed device up to the channel limit, in inventory order; n_devices records
        // the count for the final error text even when this attempt fails.
        std::size_t n = std::min(inventory.size(), capture::MAX_CHANNELS);
        choice.n_devices = n;
        auto capture = capture::start_capture(host, capture_config(capture::CaptureTopology::MultiDevice, n));
        if (capture) {
            logging::info(kStartupTarget, "MultiDevice capture started", {logging::num("n_channels", n)});
            choice.capture = std::move(*capture);
            return choice;
        }
        logging::warn(kStartupTarget, "MultiDevice failed; trying single multi-channel interface",
                      {logging::display("error", capture.error().message()), logging::num("n_devices", n)});
    }
    // Descending channel counts, first success wins: e.g. if 8 and 4 fail and 2 opens, the capture
    // has 2 channels and 1 is never tried.
    for (std::size_t k : {8, 4, 2, 1}) {
        auto capture =
            capture::start_capture(host, capture_config(capture::CaptureTopology::SingleMultiChannelDevice, k));
        if (capture) {
            logging::info(kStartupTarget, "SingleMultiChannelDevice fallback succeeded", {logging::num("n_channels", k)});
            choice.capture = std::move(*capture);
            return choice;
        }
        logging::warn(kStartupTarget, "SingleMultiChannelDevice attempt failed",
                      {logging::display("error", capture.error().message()), logging::num("n_channels", k)});
    }
    // Here choice.capture is still empty; the caller runs in no-audio mode rather than failing the
    // start.
    std::string error = fmt::format(
        "no compatible audio input device found (tried MultiDevice for {} device(s) + SingleMultiChannelDevice with "
        "8/4/2/1 channels @ 48 kHz F32)",
        choice.n_devices);
    logging::warn(kStartupTarget, "no compatible audio input found; launching GUI in 'no audio source' mode",
                  {logging::display("error", error)});
    return choice;
}

std::vector<bool> collect_slot_presence(const std::vector<std::shared_ptr<capture::SlotStatus>>& statuses) {
    std::vector<bool> out;
    // A status is a hole only when its state is kSlotAbsent; every other state counts as present.
    for (const auto& s : statuses) out.push_back(s->state.load() != capture::kSlotAbsent);
    return out;
}

std::vector<std::string> collect_slot_names(const std::vector<std::string>& live_names,
                                            const std::vector<bool>& presence) {
    std::vector<std::string> out;
    // Stops at the shorter list, so a name without a presence flag is dropped.
    for (std::size_t i = 0; i < live_names.size() && i < presence.size(); ++i) {
        if (presence[i]) out.push_back(live_names[i]);
    }
    return out;
}

ChannelIdentities bind_channel_identities(const capture::CaptureHandle& capture) {
    ChannelIdentities ids;
    // Precondition: capture.channels is set, since it is dereferenced without a check.
    const auto& descriptors = *capture.channels;
    std::vector<std::string> live;
    for (const auto& d : descriptors) live.push_back(d.device_uid);
    auto presence = collect_slot_presence(*capture.slot_statuses);
    // Channels beyond the slot statuses count as present, e.g. no statuses and 4 channels gives
    // four true flags.
    presence.resize(descriptors.size(), true);
    // Only present channels' names are bound, so binding j belongs to the j-th present channel,
    // not to channel j.
    ids.outcome = registry::bind_mic_identities(collect_slot_names(live, presence));

    ids.descriptors = descriptors;
    // j walks the bindings while c walks all channels, and holes advance only c: presence
    // [true,false,true] gives channel 0 binding 0 and channel 2 binding 1.
    std::size_t j = 0;
    for (std::size_t c = 0; c < ids.descriptors.size(); ++c) {
        if (!presence[c]) continue;
        auto& copy = ids.descriptors[c];
        // If there are fewer bindings than present channels, the remaining channels get no mic id
        // and are logged as ambiguous_store.
        const registry::ChannelBinding* b = j < ids.outcome.bindings.size() ? &ids.outcome.bindings[j] : nullptr;
        ++j;
        copy.mic_id = b ? b->mic_id : std::nullopt;
        logging::info(kStartupTarget, "channel identity",
                      {logging::num("channel", c), logging::text("device", live[c]),
                       logging::text("mic_id", copy.mic_id.value_or("—")),
                       logging::text("state", b ? identity_state_text(b->state) : "unbound"),
                       logging::text("why", b ? bind_reason_text(b->why) : "ambiguous_store")});
    }
    // Holes are logged in a second pass, after all present channels, and keep whatever mic id
    // their descriptor already carried.
    for (std::size_t c = 0; c < ids.descriptors.size(); ++c) {
        if (presence[c]) continue;
        const auto& copy = ids.descriptors[c];
        logging::info(kStartupTarget, "channel identity",
                      {logging::num("channel", c), logging::text("device", copy.device_uid),
                       logging::text("mic_id", copy.mic_id.value_or("—")), logging::text("state", "absent"),
                       logging::text("why", "slot reserved by the saved array; no device behind it")});
    }
    return ids;
}

registry::LabelFile load_and_migrate_labels(const registry::BindOutcome& outcome, const registry::CalStore& cal_store) {
    registry::LabelFile labels = registry::load_mic_labels();
    auto counts = migrate_to_stable_mic_ids(outcome.store, outcome.bindings, labels, cal_store, outcome.persisted);
    // When nothing moved, the label file is returned without a save, so an unchanged start writes
    // nothing.
    if (counts.labels_moved == 0 && counts.slots_retagged == 0 && counts.cals_moved == 0) return labels;
    // The migrated labels are returned even if saving fails, so this run still uses the migrated
    // form.
    auto saved = save_mic_labels(labels);
    if (saved) {
        logging::info(kStartupTarget, "migrated stored mic settings onto the stable mic id",
                      {logging::num("labels_moved", counts.labels_moved),
                       logging::num("slots_retagged", counts.slots_retagged),
                       logging::num("cals_moved", counts.cals_moved)});
    } else {
        logging::warn(kStartupTarget, "could not persist the mic-id migration",
                      {logging::display("error", saved.error().chain_text())});
    }
    return labels;
}

std::optional<registry::GainTable> load_channel_calibration(const registry::CalStore& store,
                                                         const capture::ChannelDescriptor& d) {
    // Every failure below returns none, which means identity gain. The checks run in order: a read
    // error, an entry flagged invalid, a missing curve, and a curve the table builder rejects.
    auto entry = registry::load_cal_entry(store, channel_uid(d));
    if (!entry) {
        logging::warn(kStartupTarget, "cal load failed; using identity gain",
                      {logging::text("device", d.device_uid), logging::display("error", entry.error().chain_text())});
        return std::nullopt;
    }
    if (entry->invalid) {
        logging::warn(kStartupTarget, "cal curve invalid; using identity gain",
                      {logging::text("device", d.device_uid), logging::display("error", *entry->invalid)});
        return std::nullopt;
    }
    // A missing curve is the ordinary uncalibrated case, so it logs at info rather than warn.
    if (!entry->curve) {
        logging::info(kStartupTarget, "no cal on disk (mic uncalibrated); using identity gain",
                      {logging::text("device", d.device_uid)});
        return std::nullopt;
    }
    auto table = registry::build_cal_gain_table(*entry->curve);
    if (!table) {
        logging::warn(kStartupTarget, "cal curve invalid; using identity gain",
                      {logging::text("device", d.device_uid), logging::display("error", table.error().message())});
        return std::nullopt;
    }
    logging::info(kStartupTarget, "loaded cal", {logging::text("device", d.device_uid)});
    return std::move(*table);
}

std::vector<std::optional<registry::GainTable>> load_cal_tables(const registry::CalStore& store,
                                                             const std::vector<capture::ChannelDescriptor>& ids) {
    std::vector<std::optional<registry::GainTable>> tables;
    // One entry per descriptor in channel order, holes included, so the tables index like the
    // channels.
    for (const auto& d : ids) tables.push_back(load_channel_calibration(store, d));
    return tables;
}

std::vector<registry::ChannelLabel> resolve_startup_labels(const registry::LabelFile& labels,
                                                 const std::vector<capture::ChannelDescriptor>& ids,
                                                 const std::optional<std::string>& active_array) {
    std::vector<std::string> uids;
    for (const auto& d : ids) uids.push_back(channel_uid(d));
    // Labels are looked up by channel uid, scoped to the active array when one is given.
    auto resolved = resolve_channel_labels(labels, uids, active_array);
    std::size_t labelled = 0;
    std::optional<std::size_t> reference;
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        if (resolved[i].label) ++labelled;
        // Only the first channel marked as reference is logged as the listening position; later
        // ones still appear in the returned labels.
        if (resolved[i].reference && !reference) reference = i;
    }
    auto reference_text = reference ? logging::structural_some(std::to_string(*reference)) : logging::structural_none();
    logging::info(kStartupTarget, "mic labels loaded",
                  {logging::num("labelled", labelled), logging::structural("listening_position", reference_text),
                   logging::num("total", resolved.size())});
    return resolved;
}

}  // namespace cvsb::app
