#include "ui/window.hpp"

#include "platform/gui_window.hpp"

namespace cvsb::ui {

Status run_status_window(SharedUiState state, AppServices services, std::function<bool()> should_close) {
    platform::GuiWindowOptions options;
    options.title = kWindowTitle;
    options.width = kWindowWidth;
    options.height = kWindowHeight;
    options.min_width = kWindowMinWidth;
    options.min_height = kWindowMinHeight;
    options.repaint_interval = kRepaintInterval;

    std::unique_ptr<HelperApp> app;
    platform::GuiCallbacks callbacks;
    callbacks.on_create = [&]() -> Status {
        CVSB_TRY(app, create_app(std::move(state), std::move(services)));
        return {};
    };
    callbacks.on_fonts = [&] { return app && app->fonts->update(); };
    callbacks.redraw_at_once = [&] { return app && app->fonts->wants_rebuild(); };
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
    callbacks.should_close = std::move(should_close);
    callbacks.on_closed = [&] { app.reset(); };
    return platform::run_gui_window(options, callbacks);
}

}  // namespace cvsb::ui
