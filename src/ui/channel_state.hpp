// What the window says about each channel of the running capture, read once per
// frame from one place: its slot's status (state, silence, loudest-input pick,
// last stream error) and whether the user took it out of the average. The
// Microphones grid's Source cell and inclusion button and the array editor's
// Status cell all draw from the same snapshot, so a lost mic reads the same
// everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/records.hpp"

namespace cvsb::ui {

struct HelperApp;
struct UiState;

enum class SourceState : unsigned char { Unknown, Starting, Live, Absent };

struct ChannelState {
    SourceState source = SourceState::Unknown;  // Unknown: the channel has no slot status
    bool silent = false;                        // never set while absent
    std::uint16_t device_channels = 0;          // the loudest-input pick
    std::uint16_t selected = 0;
    bool locked = false;
    std::optional<std::string> last_error;
    bool excluded = false;  // the user took it out of the average

    // Whether the analysis averages it now: the user has not excluded it and its
    // source delivers (a failed or stalled one is left out until it returns).
    bool averaged() const { return !excluded && source != SourceState::Absent; }
};

// A slot's state as the window reads it; a slot whose stream failed is absent at
// once, before the analysis notices the silence of its ring.
ChannelState read_channel_state(const capture::SlotStatus* status, bool excluded);

// One state per channel of the capture: the slot statuses and a copy of the
// exclusion flags (without a list nobody is excluded).
std::vector<ChannelState> read_channel_states(const UiState& state);

// This frame's states: read at the first call of a frame, the same for every
// later call in it.
const std::vector<ChannelState>& channel_states(HelperApp& app);

// Channel i of a state list; a channel past its end reads as unknown.
ChannelState channel_state_at(const std::vector<ChannelState>& states, std::size_t i);

}  // namespace cvsb::ui
