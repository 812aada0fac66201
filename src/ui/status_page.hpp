// The status page: the top panel (title, Quit, version) and the long page in
// the central panel: Helper status with the pairing code and the "Start at
// log-in" switch, the mic array editor, the Microphones block, the diagnostic
// log and How to use; and the message line at the window's foot. Sections draw from
// UiState and StatusPageState and write what the user asked for into a
// PageRequests record, which the frame applies after drawing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/logfile.hpp"
#include "ui/app.hpp"
#include "ui/widgets.hpp"

namespace cvsb::ui {

struct PageRequests {
    bool quit = false;                          // Quit was clicked
    std::optional<std::string> clipboard_text;  // a copy button was clicked
    std::optional<bool> start_at_login;         // the switch was clicked: on or off
    std::optional<CopiedText> copied;           // which one
};

void show_top_panel(const UiState& state, Ui& ui, PageRequests& requests);
void show_status_page(HelperApp& app, Ui& ui, PageRequests& requests);

void show_helper_info_grid(const UiState& state, Ui& ui);
void show_info_row(std::string_view key, std::string_view value, Ui& ui);
// A copy button reads "✅ Copied" for a moment after a click (`copied`), in its own place.
void show_pairing_row(const UiState& state, Ui& ui, PageRequests& requests, bool copied = false);
void show_microphones_block(HelperApp& app, Ui& ui);
void show_diagnostic_log(const logging::LogStatus& status, Ui& ui, PageRequests& requests, bool path_copied = false);
void show_log_path_row(const std::string& path, Ui& ui, PageRequests& requests, bool copied = false);
void show_how_to_use(Ui& ui);

// The message line at the window's foot: the last action's message, "✅ " and
// its text in green, or "❌ " and its text in red; a message about a mic names
// its channel. It has a place of its own, always in view, so a message neither
// moves a row of the page nor goes under a hover text (they keep above it). It
// is at least one line high; a long message wraps, up to kMessageLines lines
// (the whole on hover beyond).
inline constexpr int kMessageLines = 4;
struct MessageLine {
    std::string text;
    Look look;
};
std::optional<MessageLine> message_line(const HelperApp& app);
// Its text's height for the line's `width`, at least one line, at most kMessageLines.
float message_line_height(const HelperApp& app, const Ui& ui, float width);
void show_message_line(const HelperApp& app, Ui& ui, float width);

// The copy confirmation still to show at `now`, if any; an expired one is dropped.
std::optional<CopiedText> copied_now(StatusPageState& page, std::chrono::steady_clock::time_point now);

// Takes a new log snapshot unless the cached one is younger than 500 ms.
void refresh_log_status(StatusPageState& page, const logging::LogHandle& log, std::chrono::steady_clock::time_point now);

// The notice that the stored mic ids were lost at this start, with why and
// where the old file was kept.
void show_mic_id_reset(const registry::IdentityReset& reset, Ui& ui);

// Why the last restart did not happen, and that the helper stays and tries again.
void show_restart_note(const std::string& reason, Ui& ui);

// The "Capture topology" value.
std::string topology_text(capture::CaptureTopology topology);

}  // namespace cvsb::ui
