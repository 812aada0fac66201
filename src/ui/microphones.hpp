// The Microphones section of the status page: one grid row per channel of the
// running capture and per missing member of the saved array. The grid only
// records what the user asked for (MicGridRequests); the actions in
// mic_actions carry the requests out after the grid is drawn.
//
// Every row's action buttons sit on a line of their own under its Name, with
// CH and Name kept in view when the grid scrolls sideways, so they are within
// reach at any window width; a message about a row's action shows in the
// window's message line, naming its channel, so no row moves for it.
// The arrows also stop on a row's texts (Cal, Source and the maker's details),
// the grid scrolling sideways to show them. The grid is as tall as its rows and
// scrolls up and down with the page. Column widths follow the window, not the
// mics' states (the text columns take the room a wide window has; in a narrow
// one a longer Source text is cut with "…" and shown whole on hover), so
// nothing moves under the pointer while the program runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/channel_state.hpp"
#include "ui/picker_rows.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace cvsb::ui {

struct HelperApp;
struct UiState;

// What the grid's cells asked for in one frame. An optional field clicked twice
// keeps the later index; the commit lists keep every commit in row order.
struct MicGridRequests {
    std::optional<std::size_t> toggle_excluded;
    std::optional<std::size_t> load_cal;
    std::optional<std::size_t> flat_cal;
    std::optional<std::size_t> remove_cal;
    std::vector<std::pair<std::size_t, std::string>> name_commits;
    std::vector<std::pair<std::size_t, std::string>> zone_commits;
    std::optional<std::size_t> listening_position;
    std::optional<std::size_t> drop_member;  // index into the missing members
};

// The copies the grid draws from, taken once at the start of the frame.
struct MicGridCopies {
    std::vector<bool> has_cal;  // shorter than the channels: false beyond the end
    std::vector<ChannelState> channels;  // this frame's (channel_states)
    std::optional<std::size_t> listening_position;
    std::vector<DevicePickerRow> missing;  // picker rows whose device is not connected
};

// Drawn only when the capture has at least one channel: takes the copies,
// sizes the edit buffers, draws the grid, then carries out its requests.
void show_microphones_section(HelperApp& app, Ui& ui);

MicGridCopies take_mic_grid_copies(HelperApp& app);

// The grid: header, one row per channel, one per missing member.
void show_microphones_grid(Ui& ui, const UiState& state, const MicGridCopies& copies,
                           std::vector<std::string>& name_edits, std::vector<std::string>& zone_edits,
                           MicGridRequests& requests);

// The calibration buttons of channel i: Load file, Flat cal and, with a
// calibration, Remove; without one, Remove's place (`remove_width`) stays empty.
void show_cal_buttons(Ui& ui, std::size_t i, bool has_cal, MicGridRequests& requests, float remove_width = 0.0f);

// The Name cell of a missing member.
void show_saved_member_name(Ui& ui, const DevicePickerRow& row);

// A Name or Zone field commits when it loses the focus, or when Enter is
// pressed in the frame that changed its text.
bool field_commits(const FieldEvents& events);

// The Source cell of a channel: the slot's state, its loudest-input pick and the
// silence hint, in a colour, with a tooltip. No status: "—" in gray, no tooltip.
struct SourceCell {
    std::string text;
    Rgb colour;
    std::string tooltip;
};
SourceCell describe_source(const ChannelState& channel);

// A message about channel row i whose channel number is n, as the message line
// shows it: it names the channel ("CH {n}: " in front) unless it does so already.
std::string name_the_channel(const std::string& text, unsigned n);

// The inclusion button of a channel: "✅ In array", "🚫 Excluded" (the user's
// choice, a click undoes it) or, for a mic whose source is gone, a disabled
// "⛔ Absent": the analysis leaves it out until it returns.
struct InclusionButton {
    const char* label;
    bool enabled;
    const char* hover;
};
InclusionButton describe_inclusion(const ChannelState& channel);

}  // namespace cvsb::ui
