#include "ui/status_page.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ui/microphones.hpp"

namespace cvsb::ui {
namespace {

constexpr std::chrono::milliseconds kLogRefresh{500};

struct Step {
    const char* number;
    const char* text;
};
constexpr Step kSteps[] = {
    {"1.", "Plug in your measurement mics — each one appears in the Mic array list above (🔄 Refresh devices after "
           "hot-plugging)."},
    {"2.", "Check the mics that form your array, then 💾 Save array & restart helper (or leave Auto mode on)."},
    {"3.", "Click 📐 Flat cal for instant calibration (no file needed), or 📂 Load file to import a UMIK .cal / .frd "
           "/ .json."},
    {"4.", "Click 🚫/✅ to exclude or re-include any mic from the spatial average."},
    {"5.", "Click 📋 Copy pairing code, then paste it in the portal's Mic Array panel — the portal remembers it after "
           "the first connect."},
    {"6.", "Run Sweep-Fit — every included, calibrated mic is averaged automatically."},
};

void section_heading(Ui& ui, std::string_view text) { ui.label(text, heading().in(kHeadingBlue)); }

constexpr const char* kCopied = "✅ Copied";

// A copy button says, for a moment after a click, that the copy happened, in
// its own place: it is as wide in both states, so nothing beside or below it
// moves, and its id keeps the keyboard's frame on it.
bool copy_button(Ui& ui, std::string_view label, bool copied, std::string_view id) {
    const float width = std::max(ui.button_width(label), ui.button_width(kCopied));
    return ui.button(copied ? kCopied : label, {}, width, true, id);
}

}  // namespace

std::string topology_text(capture::CaptureTopology topology) {
    return topology == capture::CaptureTopology::MultiDevice ? "MultiDevice (multiple USB mics on a hub)"
                                                           : "SingleMultiChannelDevice (one interface, N channels)";
}

void show_top_panel(const UiState& state, Ui& ui, PageRequests& requests) {
    const std::string quit_label = "⏻ Quit";
    const std::string version = "v" + state.helper_version;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;

    const Look title_look = heading().with_strong().in(kTitleBlue);
    const char* title = "Corvella Sonobridge";

    ui.space(2.0f);
    ui.begin_row(false, -1.0f, ImGui::GetFrameHeight());
    // Right to left from the right edge: Quit, then the version. In a window
    // narrower than its minimum (a tiling window manager may force one) the
    // version gives way first (the status grid shows it too), then the title is
    // cut, so nothing is drawn over anything else.
    const float left = ImGui::GetCursorPosX();
    const float quit_x = std::max(ui.right_edge() - ui.button_width(quit_label), left);
    const float version_x = quit_x - spacing - ui.text_width(version, body());
    const bool show_version = version_x - spacing >= left + ui.text_width(title, title_look);
    const float title_room = (show_version ? version_x : quit_x) - spacing - left;
    ui.fitted_label(title, title_look, std::max(title_room, 0.0f));
    if (show_version) {
        ui.move_to_x(version_x);
        ui.label(version, body().in(kGray));
    }
    ui.move_to_x(quit_x);
    if (ui.button(quit_label, "Stop the helper completely (same as closing the window)")) requests.quit = true;
    ui.end_row();
    ui.space(2.0f);
}

void show_info_row(std::string_view key, std::string_view value, Ui& ui) {
    ui.next_cell();
    ui.label(key, body().in(kGray));
    ui.next_cell();
    ui.label(value, mono().in(kHeadingBlue));
}

void show_helper_info_grid(const UiState& state, Ui& ui) {
    if (!ui.begin_grid("helper_info", 2, 16.0f, 4.0f)) return;
    show_info_row("Helper version", state.helper_version, ui);
    show_info_row("Platform", state.platform, ui);
    show_info_row("Sample rate", fmt::format("{} Hz", state.sample_rate), ui);
    show_info_row("Capture topology", topology_text(state.topology), ui);
    show_info_row("Channels detected", fmt::format("{}", state.descriptors.size()), ui);
    // Port 0: no portal server runs (no audio source); there is no endpoint to show.
    show_info_row("WebSocket endpoint", state.port == 0 ? "—" : fmt::format("ws://127.0.0.1:{}", state.port), ui);
    show_info_row("Pairing code", state.pairing_code, ui);
    ui.end_grid();
}

void show_pairing_row(const UiState& state, Ui& ui, PageRequests& requests, bool copied) {
    ui.begin_row();
    if (copy_button(ui, "📋 Copy pairing code", copied, "copy_pairing_code")) {
        requests.clipboard_text = state.pairing_code;
        requests.copied = CopiedText::PairingCode;
    }
    ui.label("Paste this into the portal's Mic Array panel once to pair.", body().with_weak());
    ui.end_row();
}

void show_mic_id_reset(const registry::IdentityReset& reset, Ui& ui) {
    ui.label("⚠ Mic ids were reset — calibrations and names stored under the old ids no longer apply",
             body().with_strong().in(kAmber));
    const std::string why = "mic_identity.json could not be read (" + reset.why + "), so every mic got a new id. ";
    if (reset.kept_as) {
        ui.label(why + "The old file was kept as:", small().in(kGray));
        ui.label(reset.kept_as->string(), mono().in(kGray));
        ui.label("Restore it (see the README) or load the calibrations again.", small().in(kGray));
    } else {
        ui.label(why + "Calibrations apply again once the file can be read.", small().in(kGray));
    }
}

void show_restart_note(const std::string& reason, Ui& ui) {
    ui.label("⚠ Restart did not happen: " + reason, body().with_strong().in(kAmber), reason);
    ui.label("The helper keeps running as it is; it tries again at the next save, or when missing mics of the array "
             "are found again.",
             small().in(kGray));
}

void show_microphones_block(HelperApp& app, Ui& ui) {
    if (app.page.scroll_to_microphones) {
        app.page.scroll_to_microphones = false;
        ImGui::SetScrollHereY(0.0f);  // the heading at the top of the page's view
        app.page.frames_owed = 2;     // scrolled in the next frame, drawn in the one after
    }
    section_heading(ui, "Microphones");
    ui.space(6.0f);
    if (app.state->descriptors.empty()) {
        ui.label("No microphones detected — calibration controls appear per-mic. Plug in your USB mics and restart "
                 "the helper to load or calibrate them.",
                 body().in(kRed));
        return;
    }
    show_microphones_section(app, ui);
    ui.space(6.0f);
    ui.label("Calibration and exclude/include changes take effect immediately.", small().with_italic().in(kGray));
}

std::optional<MessageLine> message_line(const HelperApp& app) {
    const auto& action = app.page.last_action;
    if (!action) return std::nullopt;
    std::string text = action->text;
    // Away from the row it is about, it says which mic.
    const auto& descriptors = app.state->descriptors;
    if (action->row && !action->row->missing && action->row->index < descriptors.size()) {
        text = name_the_channel(text, descriptors[action->row->index].channel);
    }
    if (action->is_error) return MessageLine{"❌ " + text, body().in(kRed)};
    return MessageLine{"✅ " + text, body().in(kGreen)};
}

float message_line_height(const HelperApp& app, const Ui& ui, float width) {
    const float line = ImGui::GetFontSize();
    const auto message = message_line(app);
    const float text = message ? ui.text_height(message->text, message->look, width) : line;
    const float lines = std::clamp(std::round(text / line), 1.0f, static_cast<float>(kMessageLines));
    return lines * line;
}

void show_message_line(const HelperApp& app, Ui& ui, float width) {
    const auto message = message_line(app);
    if (!message) return;
    const float room = message_line_height(app, ui, width) + 1.0f;
    if (ui.text_height(message->text, message->look, width) <= room) {
        ui.label(message->text, message->look);
        return;
    }
    // Longer than the line may grow: cut with "…" at its last line, whole on hover.
    const std::string& text = message->text;
    std::size_t lo = 0, hi = text.size();  // the longest prefix that fits, in bytes
    while (lo < hi) {
        std::size_t mid = (lo + hi + 1) / 2;
        while (mid > 0 && (static_cast<unsigned char>(text[mid]) & 0xC0) == 0x80) --mid;  // whole characters
        if (mid <= lo) {
            hi = lo;
            break;
        }
        if (ui.text_height(text.substr(0, mid) + "…", message->look, width) <= room) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    ui.label(text.substr(0, lo) + "…", message->look, text);
}

std::optional<CopiedText> copied_now(StatusPageState& page, std::chrono::steady_clock::time_point now) {
    if (page.copied && now >= page.copied->until) page.copied.reset();
    if (!page.copied) return std::nullopt;
    return page.copied->what;
}

void refresh_log_status(StatusPageState& page, const logging::LogHandle& log, std::chrono::steady_clock::time_point now) {
    // A stored time later than now also counts as fresh.
    if (page.log_status_at && now < *page.log_status_at + kLogRefresh) return;
    page.log_status = log_status(log);
    page.log_status_at = now;
}

void show_log_path_row(const std::string& path, Ui& ui, PageRequests& requests, bool copied) {
    ui.begin_row(true);
    ui.label("Diagnostic log:", small().in(kGray));
    ui.label(path, mono().in(kGray));
    if (copy_button(ui, "📋 Copy path", copied, "copy_path")) {
        requests.clipboard_text = path;
        requests.copied = CopiedText::LogPath;
    }
    ui.end_row();
}

void show_diagnostic_log(const logging::LogStatus& status, Ui& ui, PageRequests& requests, bool path_copied) {
    if (status.file_path && status.active) {
        show_log_path_row(*status.file_path, ui, requests, path_copied);
        // Said at the first failed write, before any record is lost.
        if (status.write_error) {
            ui.label("❌ Diagnostic log: CANNOT WRITE — the log file does not take new records", body().in(kRed));
            ui.label(*status.write_error, mono().in(kGray));
            ui.label(fmt::format("{} record(s) buffered; they go into the file once the disk takes records again",
                                 status.buffered_records),
                     small().in(kGray));
        }
        if (status.dropped_records != 0) {
            ui.label(fmt::format("⚠ {} diagnostic record(s) were lost while the log file was unavailable",
                                 status.dropped_records),
                     body().in(kRed));
        }
    } else if (status.reported) {
        ui.label(status.ever_opened
                     ? "❌ Diagnostic log: STOPPED — records up to this point ARE on disk; new records are buffered"
                     : "❌ Diagnostic log: OFF — this session has no on-disk trail",
                 body().in(kRed));
        ui.label(status.last_error.value_or("no reason recorded"), mono().in(kGray));
        ui.label(fmt::format("{} record(s) buffered; logging resumes automatically if the file becomes writable",
                             status.buffered_records),
                 small().in(kGray));
    } else {
        ui.label("Diagnostic log: not reported", small().in(kGray));
    }
}

void show_how_to_use(Ui& ui) {
    section_heading(ui, "How to use");
    ui.space(8.0f);
    for (const Step& step : kSteps) {
        ui.begin_row(true, 6.0f);
        ui.label(step.number, mono().with_strong().in(kTitleBlue));
        ui.label(step.text, body().in(kTextWhite));
        ui.end_row();
        ui.space(5.0f);
    }
}

void show_status_page(HelperApp& app, Ui& ui, PageRequests& requests) {
    const UiState& state = *app.state;
    const std::optional<CopiedText> copied = copied_now(app.page, app.services.now());

    section_heading(ui, "Helper status");
    ui.space(8.0f);
    show_helper_info_grid(state, ui);
    ui.space(4.0f);
    show_pairing_row(state, ui, requests, copied == CopiedText::PairingCode);
    if (const auto note = read_restart_note(state)) {
        ui.space(8.0f);
        show_restart_note(*note, ui);
    }
    if (state.mic_id_reset) {
        ui.space(8.0f);
        show_mic_id_reset(*state.mic_id_reset, ui);
    }
    ui.space(4.0f);
    if (auto asked = show_start_at_login(app.page.start_at_login, app.services.start_at_login.location, ui)) {
        requests.start_at_login = asked;
    }

    ui.space(16.0f);
    ui.separator();
    ui.space(8.0f);
    show_array_editor(app, ui);

    ui.space(16.0f);
    ui.separator();
    ui.space(8.0f);
    show_microphones_block(app, ui);

    refresh_log_status(app.page, state.log, app.services.now());
    ui.space(10.0f);
    show_diagnostic_log(*app.page.log_status, ui, requests, copied == CopiedText::LogPath);

    ui.space(16.0f);
    ui.separator();
    ui.space(10.0f);
    show_how_to_use(ui);

    ui.space(10.0f);
    ui.label("Calibration data stays on this computer and is never uploaded to the portal.",
             small().with_italic().in(kGray));
}

}  // namespace cvsb::ui
