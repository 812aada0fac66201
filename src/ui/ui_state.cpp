#include "ui/ui_state.hpp"

namespace cvsb::ui {

UiState new_ui_state() {
    UiState s;
    s.excluded_channels = analysis::new_excluded_channels(0);
    s.cal_tables = std::make_shared<analysis::CalTables>();
    s.run_decision = std::make_shared<RunDecision>();
    s.mic_labels = std::make_shared<registry::ChannelLabelTable>();
    s.slot_statuses = std::make_shared<const std::vector<std::shared_ptr<capture::SlotStatus>>>();
    return s;
}

void reload_channel_labels(const UiState& state, const registry::LabelFile& file) {
    std::vector<std::string> uids;
    uids.reserve(state.descriptors.size());
    for (const auto& d : state.descriptors) uids.push_back(capture::channel_uid(d));
    state.mic_labels->replace(resolve_channel_labels(file, uids, state.active_array));
}

std::optional<std::string> read_restart_note(const UiState& state) {
    if (!state.run_decision) return std::nullopt;
    return state.run_decision->note();
}

void refresh_cal_presence(const UiState& state) {
    // Every file is read before the lock is taken.
    std::vector<bool> flags;
    flags.reserve(state.descriptors.size());
    for (const auto& d : state.descriptors) {
        auto curve = registry::load_cal_curve(state.cal_store, capture::channel_uid(d));
        flags.push_back(curve.ok() && curve->has_value());
    }
    state.has_cal->replace(std::move(flags));
}

}  // namespace cvsb::ui
