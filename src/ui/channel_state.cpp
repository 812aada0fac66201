#include "ui/channel_state.hpp"

#include <imgui.h>

#include "ui/app.hpp"

namespace cvsb::ui {

ChannelState read_channel_state(const capture::SlotStatus* status, bool excluded) {
    ChannelState s;
    s.excluded = excluded;
    if (status == nullptr) return s;
    const std::uint8_t state = status->state.load(std::memory_order_relaxed);
    if (state == capture::kSlotAbsent || status->stream_failed.load(std::memory_order_relaxed)) {
        s.source = SourceState::Absent;
    } else {
        s.source = state == capture::kSlotLive ? SourceState::Live : SourceState::Starting;
        s.silent = status->silent.load(std::memory_order_relaxed);
    }
    s.device_channels = status->channels.load(std::memory_order_relaxed);
    s.selected = status->selected.load(std::memory_order_relaxed);
    s.locked = status->locked.load(std::memory_order_relaxed);
    s.last_error = capture::read_last_error_text(*status);
    return s;
}

std::vector<ChannelState> read_channel_states(const UiState& state) {
    std::vector<bool> excluded;
    if (state.excluded_channels) excluded = state.excluded_channels->snapshot();
    const std::size_t n = state.descriptors.size();
    std::vector<ChannelState> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const capture::SlotStatus* status =
            state.slot_statuses && i < state.slot_statuses->size() ? (*state.slot_statuses)[i].get() : nullptr;
        out.push_back(read_channel_state(status, i < excluded.size() && excluded[i]));
    }
    return out;
}

const std::vector<ChannelState>& channel_states(HelperApp& app) {
    const int frame = ImGui::GetFrameCount();
    if (!app.page.channels_frame || *app.page.channels_frame != frame) {
        app.page.channels = read_channel_states(*app.state);
        app.page.channels_frame = frame;
    }
    return app.page.channels;
}

ChannelState channel_state_at(const std::vector<ChannelState>& states, std::size_t i) {
    return i < states.size() ? states[i] : ChannelState{};
}

}  // namespace cvsb::ui
