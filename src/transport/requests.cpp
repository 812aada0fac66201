#include "transport/requests.hpp"

#include <mutex>
#include <string>

#include "analysis/mic_map.hpp"
#include "log/logging.hpp"
#include "platform/os_family.hpp"
#include "registry/channel_labels.hpp"
#include "transport/connection.hpp"
#include "transport/log_targets.hpp"
#include "util/audio_grid.hpp"
#include "util/peer_text.hpp"
#include "util/utf8.hpp"

namespace cvsb::transport {

using namespace protocol;

namespace {

template <class T>
std::string join_list(const std::vector<T>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}
std::string optional_list(const std::optional<std::vector<std::uint32_t>>& v) {
    return v ? "Some(" + join_list(*v) + ")" : "None";
}
std::string optional_text(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string out = "Some(";
    fmt_text(*v, out);
    return out + ")";
}

// A label or zone as sent: trimmed, absent when blank.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    auto t = util::utf8::trim_white_space(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::vector<registry::ChannelLabel> copy_labels(const std::shared_ptr<registry::ChannelLabelTable>& table) {
    if (!table) return {};
    return table->snapshot();
}

}  // namespace

HelloAck make_hello_ack(const ConnectionContext& ctx) {
    HelloAck ack;
    ack.helper_version = helper_version_string();
    ack.n_channels = static_cast<std::uint8_t>(ctx.channel_identities ? ctx.channel_identities->size() : 0);
    ack.sample_rate = util::kCaptureSampleRate;
    ack.os_family = platform::os_family_name();
    if (ctx.open_failures) ack.open_failures = *ctx.open_failures;
    return ack;
}

std::vector<ChannelIdentityFrame> make_identity_frames(const ConnectionContext& ctx) {
    std::vector<ChannelIdentityFrame> frames;
    if (!ctx.channel_identities) return frames;
    const auto labels = copy_labels(ctx.mic_labels);
    for (std::size_t i = 0; i < ctx.channel_identities->size(); ++i) {
        const auto& d = (*ctx.channel_identities)[i];
        ChannelIdentityFrame f;
        f.channel = d.channel;
        f.device_uid = d.device_uid;
        f.vendor = d.vendor;
        f.product = d.product;
        f.serial = d.serial;
        if (i < labels.size()) {
            f.label = trimmed(labels[i].label);
            f.reference = labels[i].reference;
            f.zone = trimmed(labels[i].zone);
        }
        f.mic_id = d.mic_id;
        const capture::SlotStatus* slot = nullptr;
        if (ctx.slot_statuses && i < ctx.slot_statuses->size()) slot = (*ctx.slot_statuses)[i].get();
        const bool absent = slot && slot->state.load() == capture::kSlotAbsent;
        f.identity_state = absent ? "absent" : (d.mic_id ? "bound" : "unbound");
        f.os_name = d.device_uid;
        f.silent = slot && !absent && slot->silent.load();
        frames.push_back(std::move(f));
    }
    return frames;
}

std::optional<HandshakeMessage> answer_channel_map(const ConnectionContext& ctx, std::uint64_t generation,
                                                   ChannelMap map, bool log_events) {
    const std::size_t declared = map.map.size();
    auto out = ctx.mic_selection ? ctx.mic_selection->apply_channel_map(generation, std::move(map))
                                 : std::nullopt;
    if (!out) {
        if (log_events)
            logging::warn(kConnectionTarget,
                          "set_channel_map refused (over the entry cap, or this connection no longer owns the "
                          "selection); array stays whole",
                          {logging::num("declared", declared), logging::num("cap", analysis::kMaxMapEntries)});
        return std::nullopt;
    }
    const std::string reference = util::cap_text(optional_list(out->reference), util::kPeerTextBytes);
    if (log_events)
        logging::info(kConnectionTarget, "channel map set; per-mic 1/12-oct + active_mics now ride the sidecar",
                      {logging::num("dsp_channels", out->channels_mapped),
                       logging::num("dropped_keys", out->dropped_keys), logging::structural("reference", reference)});
    return HandshakeMessage{ChannelMapAck{out->channels_mapped, out->fell_back, out->resolved_mics}};
}

std::optional<HandshakeMessage> answer_measure(const ConnectionContext& ctx, std::uint64_t generation,
                                               const Measure& measure, bool log_events) {
    auto res = ctx.mic_selection ? ctx.mic_selection->apply_measure(generation, measure.channels)
                                 : std::nullopt;
    if (!res) {
        if (log_events)
            logging::warn(kConnectionTarget, "measure ignored — this connection no longer owns the selection");
        return std::nullopt;
    }
    if (!res->unknown_channels.empty()) {
        const std::string unknown = util::cap_text(join_list(res->unknown_channels), util::kPeerTextBytes);
        if (log_events)
            logging::warn(kConnectionTarget, "measure: DSP channel(s) absent from the stored map; measuring what resolved",
                          {logging::structural("unknown", unknown)});
    }
    if (res->fell_back) {
        std::string request;
        fmt_measure_channels(measure.channels, request);
        if (log_events)
            logging::info(kConnectionTarget, "measure resolved to the full array (fail-open)",
                          {logging::structural("request", util::peer_text(request))});
    }
    auto resolved = analysis::selected_indices(res->mask);
    if (log_events)
        logging::info(kConnectionTarget, "mic mask applied", {logging::structural("resolved_mics", join_list(resolved))});
    return HandshakeMessage{MeasureAck{res->requested, resolved, res->fell_back, res->unknown_channels}};
}

HandshakeMessage answer_live_zone(const ConnectionContext& ctx, std::uint64_t generation, const SetLiveZone& request,
                                  bool log_events) {
    std::vector<std::optional<std::string>> zones;
    for (const auto& l : copy_labels(ctx.mic_labels)) zones.push_back(l.zone);  // label lock released here
    SetLiveZoneAck ack;
    auto* sel = ctx.mic_selection.get();
    auto out = sel ? sel->apply_live_zone(generation, request.zone, zones)
                   : analysis::LiveZoneOutcome{analysis::LiveZoneOutcome::Kind::NotOwner, {}, {}, {}};
    const std::string zone_form = util::peer_text(optional_text(request.zone));
    switch (out.kind) {
        case analysis::LiveZoneOutcome::Kind::Applied:
            if (log_events)
                logging::info(kConnectionTarget, "live zone set",
                              {logging::structural("zone", zone_form), logging::structural("live", join_list(out.live)),
                               logging::structural("muted", join_list(out.muted))});
            ack = SetLiveZoneAck{request.zone, out.live, out.muted, std::nullopt};
            break;
        case analysis::LiveZoneOutcome::Kind::NoMicTagged:
            if (log_events)
                logging::warn(kConnectionTarget, "set_live_zone refused",
                              {logging::structural("zone", zone_form),
                               logging::display("error", util::peer_text(out.error))});
            ack.error = out.error;
            break;
        case analysis::LiveZoneOutcome::Kind::NotOwner:
            if (log_events)
                logging::warn(kConnectionTarget, "set_live_zone refused: connection no longer owns the selection",
                              {logging::structural("zone", zone_form)});
            ack.error = analysis::make_selection_lost_message();
            break;
    }
    if (out.kind != analysis::LiveZoneOutcome::Kind::Applied && sel) {
        ack.zone = sel->read_live_zone();
        std::tie(ack.live, ack.muted) = sel->split_live_mask();
    }
    return HandshakeMessage{std::move(ack)};
}

}  // namespace cvsb::transport
