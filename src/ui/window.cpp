#include "ui/window.hpp"

#include <chrono>

#include "log/logging.hpp"
#include "platform/gui_window.hpp"
#include "ui/app_icon.hpp"

namespace cvsb::ui {
namespace {
constexpr const char* kWindowTarget = "corvella_sonobridge::ui::window";
// How long the first show waits for the tray to say whether its icon is in place.
constexpr std::chrono::seconds kTrayWaitAtStart{1};

// The window first shows once the tray has put its icon in place (or found no
// place for it): the window, shown last, then keeps the keyboard over whatever
// the icon brought with it (Wine's stand-in tray window, shown after the
// window, takes the keyboard from it). A tray that says nothing for a second
// does not keep the window back.
bool tray_settled(const HelperApp& app, std::chrono::steady_clock::time_point opened) {
    return !app.tray_host || app.tray_host->known || std::chrono::steady_clock::now() >= opened + kTrayWaitAtStart;
}
}  // namespace

Status run_status_window(SharedUiState state, AppServices services, std::function<bool()> should_close) {
    platform::GuiWindowOptions options;
    options.title = kWindowTitle;
    options.width = kWindowWidth;
    options.height = kWindowHeight;
    options.min_width = kWindowMinWidth;
    options.min_height = kWindowMinHeight;
    options.check_interval = kShownCheckInterval;
    for (IconImage& image : draw_icon_set()) options.icons.push_back({image.size, std::move(image.rgba)});

    std::unique_ptr<HelperApp> app;
    platform::GuiCallbacks callbacks;
    callbacks.on_create = [&](float scale) -> Status {
        CVSB_TRY(app, create_app(std::move(state), std::move(services), scale));
        return {};
    };
    callbacks.on_scale = [&](float scale) {
        if (app) set_app_scale(*app, scale);
    };
    callbacks.shown_changed = [&] { return app && shown_changed(*app); };
    callbacks.on_fonts = [&] { return app && app->fonts->update(); };
    callbacks.redraw_at_once = [&] { return app && app->fonts->wants_rebuild(); };
    callbacks.wants_frame = [&] { return app && wants_next_frame(*app); };
    callbacks.on_frame = [&](platform::GuiWindowControl& window) {
        for (WindowCommand command : update_app(*app)) {
            switch (command) {
            case WindowCommand::Show:
                window.show();
                break;
            case WindowCommand::Focus:
                window.focus();
                break;
            case WindowCommand::Hide:
                window.hide();
                break;
            case WindowCommand::Close:
                window.close();
                break;
            }
        }
    };
    const auto opened = std::chrono::steady_clock::now();
    callbacks.may_show = [&app, opened] { return !app || tray_settled(*app, opened); };
    callbacks.on_shown = [](int frames_drawn) {
        logging::debug(kWindowTarget, "status window shown", {logging::num("frames_drawn", frames_drawn)});
    };
    callbacks.should_close = std::move(should_close);
    callbacks.on_closed = [&] {
        if (app) app_window_closed(*app);
        app.reset();
    };
    return platform::run_gui_window(options, callbacks);
}

}  // namespace cvsb::ui
