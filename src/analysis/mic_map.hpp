// The shared mic selection: which microphones of the running array take part
// in the spatial power average. The portal's owning connection sets the
// measure choice (channel map + measure request) and the live zone; the user's
// exclusion flags ride along in a slot of their own. The pipeline reads the
// result through compute_active_mask and has_channel_map.
//
// Ownership goes by connection generation: only the connection whose
// generation equals `owner` may change the selection. Every resolution is
// fail-open (the whole array, with fell_back set).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/values.hpp"
#include "util/guarded.hpp"

namespace cvsb::analysis {

// A running channel's exclusion flag as the status window changes it.
struct ExclusionChange {
    std::size_t index = 0;
    bool excluded = false;
    bool operator==(const ExclusionChange&) const = default;
};

// One flag per capture channel (true = left out of the average), never stored;
// the status window flips them, the pipeline reads them through the selection.
class ExcludedChannels {
public:
    explicit ExcludedChannels(std::size_t n) : flags_(std::vector<bool>(n, false)) {}

    std::vector<bool> snapshot() const { return flags_.snapshot(); }
    void replace(std::vector<bool> flags) { flags_.replace(std::move(flags)); }
    // Nothing past the end.
    void set(std::size_t index, bool excluded);
    // Every change at once: a reader sees all of them or none.
    void apply(const std::vector<ExclusionChange>& changes);
    // Flips one flag and gives its new value; none past the end.
    std::optional<bool> toggle(std::size_t index);
    // Clears the mask's entries of excluded channels.
    void mask_out(std::vector<std::uint8_t>& mask) const;

private:
    util::Guarded<std::vector<bool>> flags_;
};
using ExcludedChannelsHandle = std::shared_ptr<ExcludedChannels>;
ExcludedChannelsHandle new_excluded_channels(std::size_t n);

// The stored form of an accepted channel map.
struct ChannelMapTable {
    std::optional<std::vector<std::uint32_t>> reference;
    std::map<std::int64_t, std::vector<std::uint32_t>> entries;  // at most 64
};

struct ChannelResolution {
    std::vector<std::uint8_t> mask;  // n entries, 1 = selected
    std::vector<std::int64_t> requested;
    std::vector<std::int64_t> unknown_channels;
    bool fell_back = false;
};

struct ChannelMapOutcome {
    std::vector<std::uint8_t> resolved_mics;
    std::optional<std::vector<std::uint32_t>> reference;
    std::uint64_t channels_mapped = 0;
    std::uint64_t dropped_keys = 0;
    bool fell_back = false;
};

struct LiveZoneOutcome {
    enum class Kind : std::uint8_t { Applied, NoMicTagged, NotOwner };
    Kind kind = Kind::Applied;
    std::vector<std::uint8_t> live;   // Applied only
    std::vector<std::uint8_t> muted;  // Applied only
    std::string error;                // NoMicTagged only
};

// Everything behind the selection lock.
struct SelectionState {
    std::optional<protocol::MeasureChannels> last_request;
    std::vector<std::uint8_t> measure_mask;
    std::vector<std::uint8_t> live_mask;
    std::optional<std::string> live_zone;
    std::optional<ChannelMapTable> channel_map;
    std::uint64_t owner = 0;  // 0 = nobody
};

// Upper bound on channel-map entries and measure-request items.
inline constexpr std::size_t kMaxMapEntries = 64;

// The selection and its two locks: the slot lock over the exclusion flags'
// handle and the selection lock over SelectionState. The pipeline reads the
// active mask, the portal's connections take, widen, release and change it.
class MicSelection {
public:
    // Both masks n ones, nothing stored, owner 0, first generation 1.
    explicit MicSelection(std::size_t n);

    std::size_t n_channels() const { return n_channels_; }

    // Stores the exclusion flags in the slot, releasing any stored before.
    void attach_excluded_channels(ExcludedChannelsHandle excluded);

    // measure AND live AND not excluded, one byte per channel. The out-parameter
    // form reuses the caller's buffer (no allocation once it has the size).
    std::vector<std::uint8_t> compute_active_mask() const;
    void compute_active_mask(std::vector<std::uint8_t>& out) const;

    // Whether a channel map is stored (the pipeline adds per-mic extras only then).
    bool has_channel_map() const;

    // A copy of the selection state (for tests and diagnostics).
    SelectionState snapshot() const;

    // --- ownership, per connection ---
    std::uint64_t next_generation();
    void take(std::uint64_t generation);
    void widen(std::uint64_t generation);
    void release(std::uint64_t generation);

    // --- the owner's requests; none / NotOwner when refused ---
    std::optional<ChannelMapOutcome> apply_channel_map(std::uint64_t generation, protocol::ChannelMap request);
    std::optional<ChannelResolution> apply_measure(std::uint64_t generation, const protocol::MeasureChannels& request);
    // `zones` holds each channel's zone text (channel order; absent = untagged),
    // copied from the label table before the call.
    LiveZoneOutcome apply_live_zone(std::uint64_t generation, const std::optional<std::string>& zone,
                                    const std::vector<std::optional<std::string>>& zones);
    std::optional<std::string> read_live_zone() const;
    std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> split_live_mask() const;

private:
    util::Guarded<ExcludedChannelsHandle> excluded_channels_;  // the slot lock
    std::size_t n_channels_ = 0;  // fixed at creation
    util::Guarded<SelectionState> state_;  // the selection lock
    std::atomic<std::uint64_t> next_generation_{1};
};
using MicSelectionHandle = std::shared_ptr<MicSelection>;

MicSelectionHandle new_mic_selection(std::size_t n);

// What a refused request of a connection that lost the selection is told:
// "this connection no longer owns the mic selection".
std::string make_selection_lost_message();

// --- pure helpers ---
ChannelResolution resolve_channel_request(const protocol::MeasureChannels& request,
                                          const ChannelMapTable* table, std::size_t n);
std::optional<std::int64_t> channel_ref_is_integer(const protocol::ChannelRef& r);
std::vector<protocol::ChannelRef> collect_channel_refs(const std::vector<protocol::ChannelRef>& refs);
std::vector<std::pair<std::string, std::optional<std::string>>> split_zone_tags(std::string_view zone);
std::vector<std::uint8_t> selected_indices(const std::vector<std::uint8_t>& mask);

}  // namespace cvsb::analysis
