#include "ui/app.hpp"

#include "log/logging.hpp"
#include "platform/fs.hpp"
#include "platform/gui_window.hpp"
#include "ui/mic_actions.hpp"
#include "ui/status_page.hpp"
#include "ui/theme.hpp"

namespace cvsb::ui {
namespace {

constexpr const char* kAppTarget = "corvella_sonobridge::ui::app";
constexpr float kPanelMargin = 8.0f;
// How often the calibration folder is looked at for files other processes wrote.
constexpr std::chrono::milliseconds kCalFolderCheck{500};

void start_tray(HelperApp& app) {
    auto [command_tx, command_rx] = util::make_queue<TrayCommand>();
    auto [shutdown_tx, shutdown_rx] = util::make_queue<TrayShutdown>(1);
    Result<TrayThread> started =
        app.services.start_tray ? app.services.start_tray(std::move(command_tx), std::move(shutdown_rx))
                                : Result<TrayThread>(wrap_tray_spawn_error("no tray on this system"));
    if (!started) {
        logging::warn(kAppTarget, "tray icon failed to start — continuing without tray",
                      {logging::display("error", started.error().chain_text())});
        // A queue whose only sender is already gone: every read finds it empty and closed.
        auto [dead_tx, dead_rx] = util::make_queue<TrayCommand>();
        dead_tx.release();
        app.tray_commands = std::move(dead_rx);
        app.tray_host = std::make_shared<TrayHostState>();
        app.tray_host->known = true;
        return;
    }
    app.tray_commands = std::move(command_rx);
    app.tray_host = started->host;
    app.tray_handle.emplace(std::move(shutdown_tx), std::move(*started));
}

std::vector<std::string> label_edits(const UiState& state, bool zones) {
    std::vector<std::string> edits;
    for (std::size_t i = 0; i < state.descriptors.size(); ++i) {
        const auto label = state.mic_labels->label(i);
        const auto& text = label ? (zones ? label->zone : label->label) : std::nullopt;
        edits.push_back(text.value_or(""));
    }
    return edits;
}

// Reads the start-at-log-in entry again, or first changes it, and puts the
// tray's tick in line with what was read.
void sync_start_at_login(HelperApp& app, std::optional<bool> change = std::nullopt) {
    if (change) {
        change_start_at_login(app.page.start_at_login, app.services.start_at_login, *change);
    } else {
        refresh_start_at_login(app.page.start_at_login, app.services.start_at_login);
    }
    if (app.tray_handle) app.tray_handle->show_start_at_login(app.page.start_at_login.on());
}

// Shows the window and gives it the input focus; one this window hid opens
// anew (the keyboard's frame on its first control).
void show_window(HelperApp& app, std::vector<WindowCommand>& commands) {
    commands.push_back(WindowCommand::Show);
    commands.push_back(WindowCommand::Focus);
    if (std::exchange(app.hidden, false)) window_reopened(app.keyboard);
    sync_start_at_login(app);  // the window opens: what it shows is read anew
}

void quit(HelperApp& app, std::vector<WindowCommand>& commands) {
    app.state->run_decision->request_quit();
    if (!std::exchange(app.quit_requested, true)) commands.push_back(WindowCommand::Close);
}

void handle_tray_commands(HelperApp& app, std::vector<WindowCommand>& commands) {
    // Starting the program again shows the running one, as the tray's Show does.
    if (app.services.take_show_request && app.services.take_show_request()) show_window(app, commands);
    for (;;) {
        auto got = app.tray_commands.try_recv();
        if (got.status != util::QueueStatus::Item) return;
        switch (*got.item) {
        case TrayCommand::ShowWindow:
        case TrayCommand::Calibrate:
            show_window(app, commands);
            // Calibration is done in the Microphones section: show it, not the top.
            app.page.scroll_to_microphones = *got.item == TrayCommand::Calibrate;
            break;
        case TrayCommand::StartAtLogin:
            sync_start_at_login(app, !app.page.start_at_login.on());
            break;
        case TrayCommand::HideWindow:
            // Without a tray to show it again the window would be out of reach.
            if (app.tray_host && app.tray_host->absent()) break;
            commands.push_back(WindowCommand::Hide);
            app.hidden = true;
            break;
        case TrayCommand::Quit:
            quit(app, commands);
            break;
        }
    }
}

// The tray went away while the window was hidden to it: the window comes back.
void show_without_tray(HelperApp& app, std::vector<WindowCommand>& commands) {
    if (app.hidden && app.tray_host && app.tray_host->absent()) show_window(app, commands);
}

// The top panel: one row between spaces of 2, as tall as its content.
void show_top_panel_area(HelperApp& app, Ui& ui, PageRequests& requests) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float height = 2.0f * ui.px(2.0f) + 2.0f * style.ItemSpacing.y + ImGui::GetFrameHeight();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ui.px(kPanelMargin), 0.0f));
    const bool visible = ImGui::BeginChild("top_panel", ImVec2(0.0f, height), false,
                                           ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                                               ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    if (visible) show_top_panel(*app.state, ui, requests);
    ImGui::EndChild();
}

// The control the keyboard's frame is on, as the last frame drew it.
const FocusStop* focused_stop(const HelperApp& app) {
    const ImGuiID id = keyboard_focus();
    if (id == 0) return nullptr;
    for (const FocusStop& stop : app.keyboard.ring) {
        if (stop.id == id) return &stop;
    }
    return nullptr;
}

// The central panel: one area below the top panel that scrolls vertically, and
// leaves `foot` (pixels) below it to the message line.
void show_central_panel(HelperApp& app, Ui& ui, PageRequests& requests, PageScroll scroll, float foot) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ui.px(kPanelMargin), ui.px(kPanelMargin)));
    const bool visible = ImGui::BeginChild("central_panel", ImVec2(0.0f, -foot), false,
                                           ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();
    apply_page_scroll(app.keyboard, scroll);
    // A message line grown by a long message must not cover the control the
    // keyboard is on: the page scrolls it back into view.
    const float bottom = ImGui::GetWindowPos().y + ImGui::GetWindowHeight();
    if (const FocusStop* stop = focused_stop(app); stop && foot > app.message_foot && stop->max.y > bottom &&
                                                   stop->min.y < bottom + (foot - app.message_foot)) {
        ImGui::SetScrollY(ImGui::GetScrollY() + stop->max.y - bottom + ui.px(kPanelMargin));
        app.page.frames_owed = std::max(app.page.frames_owed, 2);
    }
    app.message_foot = foot;
    if (visible) show_status_page(app, ui, requests);
    ImGui::EndChild();
}

// The message line at the window's foot, `height` pixels of text between margins.
void show_message_area(HelperApp& app, Ui& ui, float height) {
    const float margin = ui.px(kPanelMargin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin * 0.75f));
    const bool visible = ImGui::BeginChild("message_line", ImVec2(0.0f, height + 1.5f * margin), false,
                                           ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                                               ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    if (visible) show_message_line(app, ui, ImGui::GetContentRegionAvail().x);
    ImGui::EndChild();
}

// Another process (the command line's import) may write a calibration while
// the window runs: when the folder changed since the last look (at most every
// 500 ms), which channels have one is read again. True when it was.
bool notice_cal_folder(HelperApp& app) {
    StatusPageState& page = app.page;
    const auto now = app.services.now();
    // A stored time later than now also counts as fresh.
    if (page.cal_folder_at && now < *page.cal_folder_at + kCalFolderCheck) return false;
    page.cal_folder_at = now;
    const auto stamp = platform::folder_change_stamp(app.state->cal_store.dir);
    if (stamp == page.cal_folder_stamp) return false;
    page.cal_folder_stamp = stamp;
    refresh_cal_presence(*app.state);
    return true;
}

}  // namespace

std::string failure_text(const Error& error) {
    const auto& chain = error.chain();
    std::string text = error.message();
    for (std::size_t i = 1; i < chain.size(); ++i) text += (i == 1 ? " — " : ": ") + chain[i];
    return text;
}

HelperApp::~HelperApp() {
    tray_commands.release();
    tray_handle.reset();
}

Result<std::unique_ptr<HelperApp>> create_app(SharedUiState state, AppServices services, float scale) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no application state is saved
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // A steady caret: a blinking one would need a frame twice a second.
    io.ConfigInputTextCursorBlink = false;
    apply_theme(ImGui::GetStyle(), scale);

    auto app = std::make_unique<HelperApp>();
    // The body font is the atlas's first, ImGui's default.
    CVSB_TRY(app->fonts, FontBook::create(*io.Fonts, platform::text_faces(),
                                          services.font_lookup ? services.font_lookup : system_font_lookup(), scale));
    app->services = std::move(services);
    if (!app->services.now) app->services.now = [] { return std::chrono::steady_clock::now(); };

    refresh_cal_presence(*state);
    app->page.cal_folder_stamp = platform::folder_change_stamp(state->cal_store.dir);
    app->page.cal_folder_at = app->services.now();
    app->page.labels = registry::load_mic_labels();
    app->page.picker_rows = build_status_rows(state->inventory, *state, app->page.labels);
    registry::SavedArrays saved = registry::list_saved_arrays();
    app->page.saved_arrays = std::move(saved.names);
    app->page.selected_array = std::move(saved.active);
    app->page.name_edits = label_edits(*state, false);
    app->page.zone_edits = label_edits(*state, true);
    app->state = std::move(state);
    if (!app->services.start_at_login.read) app->services.start_at_login = system_start_at_login();
    start_tray(*app);
    sync_start_at_login(*app);
    return app;
}

void set_app_scale(HelperApp& app, float scale) {
    apply_theme(ImGui::GetStyle(), scale);
    app.fonts->set_scale(scale);
}

ShownFacts take_shown_facts(const HelperApp& app) {
    const UiState& state = *app.state;
    ShownFacts facts;
    if (state.slot_statuses) {
        for (const auto& slot : *state.slot_statuses) {
            ShownFacts::Slot s;
            s.channels = slot->channels.load();
            s.selected = slot->selected.load();
            s.locked = slot->locked.load();
            s.silent = slot->silent.load();
            s.stream_failed = slot->stream_failed.load();
            s.state = slot->state.load();
            s.error = capture::read_last_error_text(*slot);
            facts.slots.push_back(std::move(s));
        }
    }
    facts.next = state.run_decision->next();
    facts.restart_note = read_restart_note(state);
    facts.has_cal = state.has_cal->snapshot();
    if (state.excluded_channels) facts.excluded = state.excluded_channels->snapshot();
    facts.labels = state.mic_labels->snapshot();
    facts.last_action = app.page.last_action;
    return facts;
}

void app_window_closed(HelperApp& app) {
    if (!app.closed_for_restart) app.state->run_decision->request_quit();
}

bool shown_changed(HelperApp& app) {
    const std::optional<logging::LogStatus> log_before = app.page.log_status;
    refresh_log_status(app.page, app.state->log, app.services.now());
    const bool cal_folder = notice_cal_folder(app);
    // A copy confirmation whose moment has passed goes.
    const bool copied_before = app.page.copied.has_value();
    const bool copied_gone = copied_before && !copied_now(app.page, app.services.now());
    // The delete button whose question's time is over shows itself again.
    bool ask_over = false;
    delete_asking(app.page, app.services.now(), &ask_over);
    return app.page.log_status != log_before || cal_folder || copied_gone || ask_over ||
           take_shown_facts(app) != app.shown;
}

bool wants_next_frame(HelperApp& app) {
    if (std::exchange(app.redraw_owed, false)) return true;
    if (app.page.frames_owed > 0) {
        --app.page.frames_owed;
        return true;
    }
    return app.keyboard.busy();
}

std::vector<WindowCommand> update_app(HelperApp& app, UiScript* script, std::vector<DrawnItem>* record) {
    std::vector<WindowCommand> commands;
    app.redraw_owed = false;
    handle_tray_commands(app, commands);
    show_without_tray(app, commands);
    // What other threads finished since the last frame, before anything is drawn.
    take_dialog_outcome(app);
    notice_cal_folder(app);
    app.shown = take_shown_facts(app);

    // A restart under way (or a Quit from elsewhere) closes the window once.
    if (!app.quit_requested && app.shown.next != RunNext::Stay) {
        app.quit_requested = true;
        app.closed_for_restart = app.shown.next == RunNext::Restart;
        commands.push_back(WindowCommand::Close);
    }

    const PageScroll scroll = handle_keyboard(app.keyboard);
    FocusRing ring;
    Ui ui(*app.fonts, script, record);
    ui.collect_focus_stops(&ring);
    ui.use_keyboard(&app.keyboard);
    PageRequests requests;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("status_window", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar(3);
    show_top_panel_area(app, ui, requests);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
    ImGui::Separator();
    ImGui::PopStyleVar();
    // The message line's height follows its message; the page gets the rest.
    const float message_height = message_line_height(app, ui, viewport->WorkSize.x - 2.0f * ui.px(kPanelMargin));
    // The line and its margins, the rule, and the gap ImGui leaves after the page.
    const float foot = message_height + 1.5f * ui.px(kPanelMargin) + 1.0f + ImGui::GetStyle().ItemSpacing.y;
    ui.keep_tooltips_above(viewport->WorkPos.y + viewport->WorkSize.y - foot);
    show_central_panel(app, ui, requests, scroll, foot);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
    ImGui::Separator();
    ImGui::PopStyleVar();
    show_message_area(app, ui, message_height);
    ImGui::End();
    app.keyboard.ring = std::move(ring);

    // What the user asked for in this frame.
    if (requests.clipboard_text) ImGui::SetClipboardText(requests.clipboard_text->c_str());
    if (requests.copied) {
        app.page.copied = StatusPageState::Copied{*requests.copied, app.services.now() + kCopiedShownFor};
        app.redraw_owed = true;
    }
    if (requests.start_at_login) {
        sync_start_at_login(app, *requests.start_at_login);
        app.redraw_owed = true;  // what the switch shows after the change
    }
    if (requests.quit) quit(app, commands);
    // An action of this frame (or another thread meanwhile) changed what the
    // page had drawn already: the next frame shows it, whatever brought this one.
    app.redraw_owed = app.redraw_owed || take_shown_facts(app) != app.shown;
    return commands;
}

}  // namespace cvsb::ui
