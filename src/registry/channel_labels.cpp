#include "registry/channel_labels.hpp"

namespace cvsb::registry {

std::size_t ChannelLabelTable::size() const {
    return labels_.read([](const std::vector<ChannelLabel>& labels) { return labels.size(); });
}

std::optional<ChannelLabel> ChannelLabelTable::label(std::size_t index) const {
    return labels_.read([&](const std::vector<ChannelLabel>& labels) -> std::optional<ChannelLabel> {
        if (index >= labels.size()) return std::nullopt;
        return labels[index];
    });
}

std::optional<std::size_t> ChannelLabelTable::listening_position() const {
    return labels_.read([](const std::vector<ChannelLabel>& labels) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (labels[i].reference) return i;
        return std::nullopt;
    });
}

}  // namespace cvsb::registry
