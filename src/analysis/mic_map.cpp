/*
 * Decides which microphone channels a measurement uses. A channel is active when it is in the
 * measure mask, in the live mask and not excluded. MicSelection keeps both masks, the optional
 * id-to-channels map, the last measure request, the live zone and the owning generation in one
 * state slot. A connection gets a generation from next_generation and claims ownership with take;
 * widen, release and the apply_* calls do nothing, or report so, for another generation. Channel
 * requests are resolved through the map, and one that cannot be resolved falls back to every
 * channel.
 */
#include "analysis/mic_map.hpp"

#include <algorithm>
#include <charconv>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace cvsb::analysis {

using protocol::ChannelRef;
using protocol::MeasureChannels;

namespace {

std::vector<std::uint8_t> ones(std::size_t n) { return std::vector<std::uint8_t>(n, 1); }

// The fallback selects every channel and sets fell_back, still carrying the requested and unknown
// ids for the reply.
ChannelResolution fallback(std::size_t n, std::vector<std::int64_t> requested = {},
                           std::vector<std::int64_t> unknown = {}) {
    return ChannelResolution{ones(n), std::move(requested), std::move(unknown), true};
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> split_mask(const std::vector<std::uint8_t>& mask) {
    std::vector<std::uint8_t> live, muted;
    // Only an entry equal to 1 is live; any other value counts as muted.
    for (std::size_t i = 0; i < mask.size(); ++i) (mask[i] == 1 ? live : muted).push_back(static_cast<std::uint8_t>(i));
    return {std::move(live), std::move(muted)};
}

}  // namespace

void ExcludedChannels::set(std::size_t index, bool excluded) {
    flags_.update([&](std::vector<bool>& flags) {
        // An index beyond the flags is ignored.
        if (index < flags.size()) flags[index] = excluded;
    });
}

void ExcludedChannels::apply(const std::vector<ExclusionChange>& changes) {
    flags_.update([&](std::vector<bool>& flags) {
        for (const auto& change : changes) {
            // Changes apply in order, so a later change for the same index wins.
            if (change.index < flags.size()) flags[change.index] = change.excluded;
        }
    });
}

std::optional<bool> ExcludedChannels::toggle(std::size_t index) {
    return flags_.update([&](std::vector<bool>& flags) -> std::optional<bool> {
        // Returns the new flag, or nothing for an index beyond the flags.
        if (index >= flags.size()) return std::nullopt;
        flags[index] = !flags[index];
        return flags[index];
    });
}

void ExcludedChannels::mask_out(std::vector<std::uint8_t>& mask) const {
    flags_.read([&](const std::vector<bool>& flags) {
        // This only clears entries; mask entries beyond the flags are left as they are.
        std::size_t len = std::min(mask.size(), flags.size());
        for (std::size_t i = 0; i < len; ++i)
            if (flags[i]) mask[i] = 0;
    });
}

ExcludedChannelsHandle new_excluded_channels(std::size_t n) { return std::make_shared<ExcludedChannels>(n); }

MicSelection::MicSelection(std::size_t n) : n_channels_(n) {
    state_.update([&](SelectionState& s) {
        s.measure_mask = ones(n);
        s.live_mask = ones(n);
    });
}

MicSelectionHandle new_mic_selection(std::size_t n) { return std::make_shared<MicSelection>(n); }

void MicSelection::attach_excluded_channels(ExcludedChannelsHandle excluded) {
    // Any handle stored before is released outside the slot lock.
    excluded_channels_.replace(std::move(excluded));
}

void MicSelection::compute_active_mask(std::vector<std::uint8_t>& out) const {
    state_.read([&](const SelectionState& s) {
        const auto& m = s.measure_mask;
        const auto& l = s.live_mask;
        std::size_t len = std::min(m.size(), l.size());
        out.resize(len);
        // Masking with 1 makes only a 1 in both masks active: measure 1 and live 0 give 0.
        for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(m[i] & l[i] & 1);
    });
    // The slot lock, then the flags' own lock inside it.
    excluded_channels_.read([&](const ExcludedChannelsHandle& excluded) {
        if (excluded) excluded->mask_out(out);
    });
}

std::vector<std::uint8_t> MicSelection::compute_active_mask() const {
    std::vector<std::uint8_t> out;
    compute_active_mask(out);
    return out;
}

bool MicSelection::has_channel_map() const {
    return state_.read([](const SelectionState& s) { return s.channel_map.has_value(); });
}

SelectionState MicSelection::snapshot() const { return state_.snapshot(); }

std::string make_selection_lost_message() { return "this connection no longer owns the mic selection"; }

std::uint64_t MicSelection::next_generation() { return next_generation_.fetch_add(1); }

void MicSelection::take(std::uint64_t generation) {
    // take claims ownership whatever the current owner and resets the measure mask, map and last
    // request; the live mask and live zone are kept.
    state_.update([&](SelectionState& s) {
        s.owner = generation;
        s.measure_mask = ones(n_channels_);
        s.channel_map.reset();
        s.last_request.reset();
    });
}

void MicSelection::widen(std::uint64_t generation) {
    state_.update([&](SelectionState& s) {
        // Only the owner may widen: every channel is measured again and the last request
        // forgotten, but the map stays.
        if (s.owner != generation) return;
        s.measure_mask = ones(n_channels_);
        s.last_request.reset();
    });
}

void MicSelection::release(std::uint64_t generation) {
    state_.update([&](SelectionState& s) {
        // On release the owner becomes 0 and measuring returns to every channel; the live mask and
        // zone stay.
        if (s.owner != generation) return;
        s.owner = 0;
        s.measure_mask = ones(n_channels_);
        s.channel_map.reset();
        s.last_request.reset();
    });
}

std::optional<ChannelMapOutcome> MicSelection::apply_channel_map(std::uint64_t generation,
                                                                 protocol::ChannelMap request) {
    return state_.update([&](SelectionState& s) -> std::optional<ChannelMapOutcome> {
        // For a non-owner or an oversized map nothing changes and nothing is returned.
        if (s.owner != generation || request.map.size() > kMaxMapEntries) return std::nullopt;

        ChannelMapTable table;
        std::uint64_t dropped = 0;
        // The request's map iterates in ascending byte order of its keys, so when
        // several keys parse to one id the one last in byte order wins.
        for (auto& [key, indices] : request.map) {
            // A key that is not an integer is dropped and counted: " 7 " and "+7" both give id 7,
            // "front" is dropped.
            auto id = channel_ref_is_integer(ChannelRef::text(key));
            if (!id) {
                ++dropped;
                continue;
            }
            table.entries[*id] = std::move(indices);
        }
        ChannelMapOutcome out;
        out.reference = request.reference;
        table.reference = std::move(request.reference);
        out.channels_mapped = table.entries.size();
        out.dropped_keys = dropped;
        s.channel_map = std::move(table);

        // With no stored measure request the new map selects every channel; otherwise the stored
        // request is resolved again against it, so the measure mask follows map changes.
        if (!s.last_request) {
            s.measure_mask = ones(n_channels_);
            out.fell_back = false;
        } else {
            auto res = resolve_channel_request(*s.last_request, &*s.channel_map, n_channels_);
            s.measure_mask = std::move(res.mask);
            out.fell_back = res.fell_back;
        }
        out.resolved_mics = selected_indices(s.measure_mask);
        return out;
    });
}

std::optional<ChannelResolution> MicSelection::apply_measure(std::uint64_t generation,
                                                             const MeasureChannels& request) {
    return state_.update([&](SelectionState& s) -> std::optional<ChannelResolution> {
        if (s.owner != generation) return std::nullopt;
        // Without a map every id request falls back to all channels.
        auto res = resolve_channel_request(request, s.channel_map ? &*s.channel_map : nullptr, n_channels_);
        s.measure_mask = res.mask;
        // The request is stored so a later channel map can resolve it again.
        s.last_request = request.is_list() ? MeasureChannels::list(collect_channel_refs(request.as_list())) : request;
        return res;
    });
}

LiveZoneOutcome MicSelection::apply_live_zone(std::uint64_t generation, const std::optional<std::string>& zone,
                                              const std::vector<std::optional<std::string>>& zones) {
    return state_.update([&](SelectionState& s) -> LiveZoneOutcome {
        LiveZoneOutcome out;
        if (s.owner != generation) {
            out.kind = LiveZoneOutcome::Kind::NotOwner;
            return out;
        }
        const std::size_t n = n_channels_;
        // No zone makes every channel live and clears the stored zone.
        if (!zone) {
            s.live_mask = ones(n);
            s.live_zone.reset();
            std::tie(out.live, out.muted) = split_mask(s.live_mask);
            return out;
        }
        // The wanted zone is trimmed and compared, ignoring ASCII case, with each tag; roles are
        // ignored. Example: a mic tagged "Stage:lead, Foyer" matches zone " stage ".
        std::string_view wanted = util::utf8::trim_white_space(*zone);
        std::vector<std::uint8_t> matches(n, 0);
        bool any = false;
        // Channels beyond the zones list never match.
        for (std::size_t i = 0; i < n && i < zones.size(); ++i) {
            if (!zones[i]) continue;
            for (const auto& [tag, role] : split_zone_tags(*zones[i])) {
                if (util::equal_ignoring_ascii_case(tag, wanted)) {
                    matches[i] = 1;
                    any = true;
                    break;
                }
            }
        }
        // When no mic matches, the live mask and zone are left as they were.
        if (!any) {
            out.kind = LiveZoneOutcome::Kind::NoMicTagged;
            out.error = "no mic is tagged for zone \"" + *zone + "\"";
            return out;
        }
        s.live_mask = std::move(matches);
        // The zone is stored as given, untrimmed.
        s.live_zone = *zone;
        std::tie(out.live, out.muted) = split_mask(s.live_mask);
        return out;
    });
}

std::optional<std::string> MicSelection::read_live_zone() const {
    return state_.read([](const SelectionState& s) { return s.live_zone; });
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> MicSelection::split_live_mask() const {
    return state_.read([](const SelectionState& s) { return split_mask(s.live_mask); });
}

ChannelResolution resolve_channel_request(const MeasureChannels& request, const ChannelMapTable* table,
                                          std::size_t n) {
    std::vector<std::int64_t> requested;
    if (!request.is_list()) {
        auto id = channel_ref_is_integer(request.as_single());
        // A single reference that is not an integer falls back with no requested ids.
        if (!id) return fallback(n);
        requested.push_back(*id);
    } else {
        const auto& items = request.as_list();
        if (items.size() > kMaxMapEntries) return fallback(n);
        for (const auto& item : items)
            if (auto id = channel_ref_is_integer(item)) requested.push_back(*id);
        if (requested.empty()) return fallback(n);
    }
    if (!table) return fallback(n, std::move(requested));

    std::vector<std::uint8_t> mask(n, 0);
    std::vector<std::int64_t> unknown;
    bool any = false;
    for (auto id : requested) {
        auto it = table->entries.find(id);
        if (it == table->entries.end()) {
            unknown.push_back(id);
            continue;
        }
        for (auto index : it->second) {
            // Indices at or beyond the channel count are ignored.
            if (index < n) {
                mask[index] = 1;
                any = true;
            }
        }
    }
    // Example: ids [3, 9], map 3 → [0, 1], 9 missing: channels 0 and 1 selected, unknown [9], no
    // fallback; with no index landing, the result falls back.
    if (!any) return fallback(n, std::move(requested), std::move(unknown));
    return ChannelResolution{std::move(mask), std::move(requested), std::move(unknown), false};
}

std::optional<std::int64_t> channel_ref_is_integer(const ChannelRef& r) {
    if (r.is_int()) return r.as_int();
    std::string_view t = util::utf8::trim_white_space(r.as_text());
    // from_chars does not take a leading '+', so it is removed; a '-' stays in `t` for from_chars
    // to parse. "+-5" is rejected because its digits start with '-'.
    bool plus = !t.empty() && t.front() == '+';
    if (plus) t.remove_prefix(1);
    bool minus = !plus && !t.empty() && t.front() == '-';
    std::string_view digits = minus ? t.substr(1) : t;
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t v = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    // A value too large for int64 makes from_chars fail, so it is rejected.
    if (res.ec != std::errc{} || res.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

std::vector<ChannelRef> collect_channel_refs(const std::vector<ChannelRef>& refs) { return refs; }

std::vector<std::pair<std::string, std::optional<std::string>>> split_zone_tags(std::string_view zone) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    std::size_t start = 0;
    // Pieces run between commas; empty ones, such as after a trailing comma, are skipped, and the
    // loop ends after the last piece.
    while (start <= zone.size()) {
        std::size_t comma = zone.find(',', start);
        std::size_t end = comma == std::string_view::npos ? zone.size() : comma;
        std::string_view piece = util::utf8::trim_white_space(zone.substr(start, end - start));
        if (!piece.empty()) {
            // The last colon splits tag from role: "a:b:c" gives tag "a:b", role "c". If either
            // side is empty, as in ":x", the whole piece is the tag with no role.
            std::size_t colon = piece.rfind(':');
            std::string_view tag = piece, role;
            if (colon != std::string_view::npos) {
                tag = util::utf8::trim_white_space(piece.substr(0, colon));
                role = util::utf8::trim_white_space(piece.substr(colon + 1));
                if (tag.empty() || role.empty()) tag = piece, role = {};
            }
            if (role.empty())
                out.emplace_back(std::string(tag), std::nullopt);
            else
                out.emplace_back(std::string(tag), std::string(role));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::vector<std::uint8_t> selected_indices(const std::vector<std::uint8_t>& mask) {
    std::vector<std::uint8_t> out;
    // Only entries equal to 1 are listed, by index.
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i] == 1) out.push_back(static_cast<std::uint8_t>(i));
    return out;
}

}  // namespace cvsb::analysis
