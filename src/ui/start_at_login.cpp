#include "ui/start_at_login.hpp"

#include "log/logging.hpp"

namespace cvsb::ui {
namespace {

constexpr const char* kStartAtLoginTarget = "corvella_sonobridge::ui::start_at_login";

}  // namespace

StartAtLoginAccess system_start_at_login() {
    StartAtLoginAccess access;
    access.read = [] { return platform::read_autostart(); };
    access.write = [](bool on) { return platform::set_autostart(on); };
    access.location = platform::autostart_location();
    return access;
}

void refresh_start_at_login(StartAtLogin& state, const StartAtLoginAccess& access) {
    auto entry = access.read();
    state.detail.clear();
    if (!entry) {
        state.shown = StartAtLogin::Shown::Unreadable;
        state.detail = entry.error().chain_text();
    } else if (!*entry) {
        state.shown = StartAtLogin::Shown::Off;
    } else if ((*entry)->this_program) {
        state.shown = StartAtLogin::Shown::On;
    } else {
        state.shown = StartAtLogin::Shown::OtherProgram;
        state.detail = (*entry)->program;
    }
}

void change_start_at_login(StartAtLogin& state, const StartAtLoginAccess& access, bool on) {
    const Status written = access.write(on);
    if (written) {
        state.failure.reset();
        logging::info(kStartAtLoginTarget, on ? "start at log-in turned on" : "start at log-in turned off",
                      {logging::display("entry", access.location)});
    } else {
        state.failure = std::string(on ? "Could not turn on start at log-in" : "Could not turn off start at log-in") +
                        " — " + written.error().chain_text();
        logging::warn(kStartAtLoginTarget, on ? "could not turn on start at log-in" : "could not turn off start at log-in",
                      {logging::display("error", written.error().chain_text())});
    }
    refresh_start_at_login(state, access);
}

std::optional<bool> show_start_at_login(const StartAtLogin& state, const std::string& location, Ui& ui) {
    std::optional<bool> asked;
    bool value = state.on();
    const std::string hover = "Start the Sonobridge when you log in to this computer (" + location + ")";
    if (ui.labelled_checkbox(kStartAtLoginLabel, value, hover)) asked = value;
    switch (state.shown) {
    case StartAtLogin::Shown::OtherProgram:
        ui.label("⚠ Log-in starts another copy of the program:", small().in(kAmber));
        ui.label(state.detail.empty() ? "(no program named)" : state.detail, mono().in(kGray));
        ui.label("Tick the box to start this one instead.", small().in(kGray));
        break;
    case StartAtLogin::Shown::Unreadable:
        ui.label("❌ Cannot read the log-in entry — " + state.detail, body().in(kRed), state.detail);
        break;
    case StartAtLogin::Shown::Off:
    case StartAtLogin::Shown::On:
        break;
    }
    if (state.failure) ui.label("❌ " + *state.failure, body().in(kRed), *state.failure);
    return asked;
}

}  // namespace cvsb::ui
