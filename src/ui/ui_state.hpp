// What start-up hands the status window (UiState), and the helpers the page's
// sections use on it: resolve every label again, read the restart note and
// refresh which channels have a calibration file. Only the shared cells of
// UiState change after start-up, each a class that keeps its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/mic_map.hpp"
#include "analysis/pipeline.hpp"
#include "capture/inventory.hpp"
#include "capture/records.hpp"
#include "log/logfile.hpp"
#include "protocol/values.hpp"
#include "registry/cal_store.hpp"
#include "registry/device_prefs.hpp"
#include "registry/mic_identity.hpp"
#include "registry/mic_labels.hpp"
#include "ui/run_decision.hpp"
#include "util/guarded.hpp"

namespace cvsb::ui {

// Per channel: a valid calibration file exists. Empty until the first refresh.
// Replaced whole by the window's refresh, read by its frames.
using CalPresence = util::Guarded<std::vector<bool>>;

struct UiState {
    std::string helper_version;
    std::string platform;
    std::string pairing_code;
    std::vector<capture::ChannelDescriptor> descriptors;  // empty without a capture
    registry::CalStore cal_store;
    std::shared_ptr<CalPresence> has_cal = std::make_shared<CalPresence>();
    analysis::ExcludedChannelsHandle excluded_channels;
    analysis::CalTablesHandle cal_tables;
    std::vector<capture::InputDeviceInfo> inventory;
    std::optional<std::vector<registry::ArrayMember>> saved_members;  // none when no array was active
    std::vector<protocol::OpenFailureFrame> open_failures;
    // Whether the program stays, restarts or quits, with why the last restart
    // did not happen.
    std::shared_ptr<RunDecision> run_decision;
    std::shared_ptr<registry::ChannelLabelTable> mic_labels;
    std::optional<std::string> active_array;
    logging::LogHandle log;
    capture::SharedSlotStatuses slot_statuses;
    std::uint32_t sample_rate = 48000;
    std::uint16_t port = 0;      // 0: no portal server runs
    capture::CaptureTopology topology = capture::CaptureTopology::SingleMultiChannelDevice;
    bool from_saved_array = false;
    std::optional<registry::IdentityReset> mic_id_reset;  // the stored mic ids were lost at this start
};
using SharedUiState = std::shared_ptr<const UiState>;

// A UiState whose shared cells all exist (empty), for start-up to fill.
UiState new_ui_state();

// Resolves every channel's label from the label store's contents and replaces
// the whole shared table.
void reload_channel_labels(const UiState& state, const registry::LabelFile& file);
// Why the last restart did not happen (the program stayed), or none.
std::optional<std::string> read_restart_note(const UiState& state);
// Looks up every channel's calibration file, then replaces the whole has_cal list.
void refresh_cal_presence(const UiState& state);

}  // namespace cvsb::ui
