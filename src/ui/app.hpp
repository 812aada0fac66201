// The status window's application object and its frame. create_app runs once
// when the window and its ImGui context exist: it styles the context, builds
// the fonts, prepares the page's own state and starts the tray thread.
// update_app runs once per frame: it handles the tray's commands and closes the
// window when the program is to quit or restart, then draws the top panel and the scrolling status page. What the
// frame asks of the window (show, focus, hide, close) comes back as a list of
// window commands, applied in order by whoever runs the window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/logfile.hpp"
#include "platform/dialog.hpp"
#include "ui/array_editor.hpp"
#include "ui/channel_state.hpp"
#include "ui/fonts.hpp"
#include "ui/keyboard.hpp"
#include "ui/start_at_login.hpp"
#include "ui/tray.hpp"
#include "ui/ui_state.hpp"
#include "ui/widgets.hpp"
#include "util/error.hpp"

namespace cvsb::ui {

inline constexpr const char* kWindowTitle = "Corvella Sonobridge";
inline constexpr int kWindowWidth = 520;
inline constexpr int kWindowHeight = 620;
inline constexpr int kWindowMinWidth = 400;
inline constexpr int kWindowMinHeight = 400;
// A shown window with nothing to do asks this often whether what it shows
// changed (a slot's state, the log's); it draws only when it did.
inline constexpr std::chrono::milliseconds kShownCheckInterval{500};

// The grid row an action message is about: a channel, or a missing member.
struct ActionRow {
    bool missing = false;
    std::size_t index = 0;
    bool operator==(const ActionRow&) const = default;
};

// The last user-action message of the page, shown in the window's message
// line; one about a row of the Microphones grid names its channel there.
struct ActionStatus {
    bool is_error = false;
    std::string text;
    std::optional<ActionRow> row;
    bool operator==(const ActionStatus&) const = default;
};

// What a copy button put on the clipboard: the page says so beside it for a moment.
enum class CopiedText : unsigned char { PairingCode, LogPath };
inline constexpr std::chrono::seconds kCopiedShownFor{2};

// The status page's own state, kept across frames.
struct StatusPageState {
    std::optional<ActionStatus> last_action;
    std::vector<DevicePickerRow> picker_rows;
    std::vector<std::string> saved_arrays;
    std::optional<std::string> selected_array;
    std::string save_as_name;
    std::vector<std::string> name_edits;  // one per channel
    std::vector<std::string> zone_edits;  // one per channel
    registry::LabelFile labels;                     // the label store as last read or written; read on change only
    std::optional<logging::LogStatus> log_status;
    std::optional<std::chrono::steady_clock::time_point> log_status_at;
    // The last copy and until when its confirmation shows.
    struct Copied {
        CopiedText what;
        std::chrono::steady_clock::time_point until;
    };
    std::optional<Copied> copied;
    // The delete button asks about this array until then; a second press deletes it.
    struct DeleteAsk {
        std::string name;
        std::chrono::steady_clock::time_point until;
    };
    std::optional<DeleteAsk> delete_ask;
    // The calibration folder as last looked at (its modification time), and
    // when: a calibration written by another process (the command line's
    // import) shows in the Cal column.
    std::optional<std::int64_t> cal_folder_stamp;
    std::optional<std::chrono::steady_clock::time_point> cal_folder_at;
    // The calibration file dialog while it is open, and the channel it is for.
    struct PendingLoad {
        std::size_t channel = 0;
        std::unique_ptr<platform::FileDialog> dialog;
    };
    std::optional<PendingLoad> pending_load;
    // The tray's "Calibrate Microphones..." asked to bring the Microphones
    // section into view; done in the next frame that draws the page.
    bool scroll_to_microphones = false;
    int frames_owed = 0;  // frames that must follow at once (a scroll applied, then drawn)
    // Every channel's state as this frame reads it (channel_states).
    std::vector<ChannelState> channels;
    std::optional<int> channels_frame;
    // The system's start-at-log-in entry as last read, and the last failed change.
    StartAtLogin start_at_login;
};

// What the application uses of the world, injectable for tests.
struct AppServices {
    std::function<std::chrono::steady_clock::time_point()> now;
    TrayStarter start_tray;  // empty: no tray
    // A fresh input-device inventory at a sample rate (the editor's Refresh);
    // empty: no devices.
    std::function<std::vector<capture::InputDeviceInfo>(std::uint32_t sample_rate)> list_input_devices;
    // Opens a file-open dialog the page waits for without blocking its frames;
    // it calls `on_done` once its outcome is there. Empty: the platform's.
    std::function<std::unique_ptr<platform::FileDialog>(const std::string& title,
                                                        const std::vector<platform::FileFilter>& filters,
                                                        std::function<void()> on_done)>
        open_file_dialog;
    // Brings a frame from another thread (a dialog that closed); empty: the
    // window shell's wake-up.
    std::function<void()> wake;
    // Which installed fonts have a character; empty: the desktop's font matching.
    FontLookup font_lookup;
    // Takes a pending request, from another start of the program, to show the
    // window; empty: none come.
    std::function<bool()> take_show_request;
    // The start-at-log-in entry; without a reader: the system's own.
    StartAtLoginAccess start_at_login;
};

// What the page shows that changes outside the page's own drawing: each
// slot's status (written by the capture and the pipeline), whether the program
// stays, restarts or quits, and the shared cells an action changes (calibration presence,
// exclusions, labels) with the last action's message, which a frame may change
// after it drew them.
struct ShownFacts {
    struct Slot {
        std::uint16_t channels = 0, selected = 0;
        bool locked = false, silent = false, stream_failed = false;
        std::uint8_t state = 0;
        std::optional<std::string> error;
        bool operator==(const Slot&) const = default;
    };
    std::vector<Slot> slots;
    RunNext next = RunNext::Stay;
    std::optional<std::string> restart_note;
    std::vector<bool> has_cal;
    std::vector<bool> excluded;
    std::vector<registry::ChannelLabel> labels;
    std::optional<ActionStatus> last_action;
    bool operator==(const ShownFacts&) const = default;
};
ShownFacts take_shown_facts(const HelperApp& app);

struct HelperApp {
    SharedUiState state;
    StatusPageState page;
    TrayCommandReceiver tray_commands;
    std::optional<TrayHandle> tray_handle;
    std::shared_ptr<TrayHostState> tray_host;  // null: not followed (taken as there)
    bool quit_requested = false;      // the window asked to close: a Quit or a restart
    bool closed_for_restart = false;  // it closed for a restart, not a Quit
    bool hidden = false;  // hidden by this window's own Hide (the tray's)

    std::unique_ptr<FontBook> fonts;
    AppServices services;
    ShownFacts shown;  // as the last frame found them
    bool redraw_owed = false;  // the last frame changed what it had drawn already
    KeyboardState keyboard;  // Tab's stops as the last frame drew them
    float message_foot = 0.0f;  // what the message line took of the window's foot in the last frame

    HelperApp() = default;
    HelperApp(const HelperApp&) = delete;
    HelperApp& operator=(const HelperApp&) = delete;
    // The tray thread is stopped last.
    ~HelperApp();
};

// What a failed action reports: the failure's own message and, after " — ",
// what caused it ("failed to import cal file /x/bad.cal — OEM cal file has
// fewer than 2 valid data points …"), so the message says why.
std::string failure_text(const Error& error);

// Replaces the page's last user-action message. A failure is reported with
// report_failure (ui/action_result), which logs it too.
inline void report_action(HelperApp& app, bool is_error, std::string text,
                          std::optional<ActionRow> row = std::nullopt) {
    app.page.last_action = ActionStatus{is_error, std::move(text), row};
}

enum class WindowCommand : unsigned char { Show, Focus, Hide, Close };

// Styles the current ImGui context and builds its fonts at the screen's
// `scale`, makes the page state and starts the tray. Fails only when the fonts
// cannot be loaded.
Result<std::unique_ptr<HelperApp>> create_app(SharedUiState state, AppServices services, float scale = 1.0f);

// The screen's scale changed: the theme's sizes now, the fonts at the next
// FontBook::update().
void set_app_scale(HelperApp& app, float scale);

// The window has closed. Unless it closed for a restart, that is a Quit (its
// close box, a stop signal, the uninstaller's request).
void app_window_closed(HelperApp& app);

// Between frames, while the window waits: true when what it shows changed since
// the last frame (takes the log's state and looks at the calibration folder at
// most every 500 ms, as the page does).
bool shown_changed(HelperApp& app);

// After a frame: true when the next frame must come at once (the keyboard's
// scrolling, a scroll asked for in this frame, which ImGui applies in the next,
// or a change the frame made to what it had drawn already).
bool wants_next_frame(HelperApp& app);

// One frame, between ImGui::NewFrame and ImGui::Render. `script` and `record`
// let tests click and look (see Ui).
std::vector<WindowCommand> update_app(HelperApp& app, UiScript* script = nullptr,
                                      std::vector<DrawnItem>* record = nullptr);

}  // namespace cvsb::ui
