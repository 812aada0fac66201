// Each channel's name, zone tags and listening-position mark as the running
// program shows and serves them: one ChannelLabel per capture channel, resolved
// from the labels file (registry/mic_labels) and shared behind its own lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/guarded.hpp"

namespace cvsb::registry {

// One channel's resolved name, zone tags and listening-position flag; also
// what a stored label entry holds.
struct ChannelLabel {
    std::optional<std::string> label;
    std::optional<std::string> zone;
    bool reference = false;

    // Nothing to keep: no name, no zone, not the listening position.
    bool empty() const { return !label && !zone && !reference; }
    bool operator==(const ChannelLabel&) const = default;
};

// The shared table of resolved labels: one per channel, in channel order. The
// status window replaces it whole after an edit; the window and the portal's
// connections read copies, taken under the table's own lock.
class ChannelLabelTable {
public:
    ChannelLabelTable() = default;
    explicit ChannelLabelTable(std::vector<ChannelLabel> labels) : labels_(std::move(labels)) {}

    std::vector<ChannelLabel> snapshot() const { return labels_.snapshot(); }
    void replace(std::vector<ChannelLabel> labels) { labels_.replace(std::move(labels)); }
    std::size_t size() const;
    // A copy of channel `index`'s entry, or none past the end of the table.
    std::optional<ChannelLabel> label(std::size_t index) const;
    // The first channel marked as the listening position, if any.
    std::optional<std::size_t> listening_position() const;

private:
    util::Guarded<std::vector<ChannelLabel>> labels_;
};

}  // namespace cvsb::registry
