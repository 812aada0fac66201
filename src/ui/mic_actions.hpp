// The Microphones section's actions, carried out after its grid is drawn, in a
// fixed order: drop a missing member, name and zone commits, the listening
// position, load, flat and remove calibration, include or exclude. Each action
// that reports replaces the page's last_action with its own message, shown under
// its row; a failure to write a store is also logged (report_failure).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialog.hpp"
#include "registry/cal.hpp"
#include "registry/mic_labels.hpp"
#include "util/error.hpp"

namespace cvsb::ui {

struct HelperApp;
struct UiState;
struct MicGridRequests;

void handle_mic_requests(HelperApp& app, const MicGridRequests& requests);

// The rest of a calibration load whose file dialog has closed (on its own
// thread) since it was last looked at; nothing while it is open.
void take_dialog_outcome(HelperApp& app);

// Builds the curve's gain table and installs it for channel i; a curve that
// cannot become a table is only logged, and the previous table keeps running.
void apply_cal_curve(const UiState& state, std::size_t i, const registry::CalCurve& curve);

// Label edits of channel i in "mic_labels.json" (none clears the name or zone);
// each gives the labels as written.
Result<registry::LabelFile> set_mic_name(const UiState& state, std::size_t i, std::optional<std::string> name);
Result<registry::LabelFile> set_mic_zone(const UiState& state, std::size_t i, std::optional<std::string> zone);
Result<registry::LabelFile> set_listening_position(const UiState& state, std::size_t i);

// The flat curve of channel i: 0 dB at 20 Hz and at 20 kHz.
registry::CalCurve flat_cal_curve(const UiState& state, std::size_t i);

// The file dialog's two filters: calibration files (either letter case), then all files.
std::vector<platform::FileFilter> cal_file_filters();

}  // namespace cvsb::ui
