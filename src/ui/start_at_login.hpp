// The "Start at log-in" switch of the window and the tray: what they show of
// the system's own entry (platform/autostart), read when the window opens and
// after every change and kept nowhere else, and the change either of them asks
// for. A change that fails is shown beside the switch with its cause and
// logged at WARN; an entry that starts another copy of the program (it was
// moved) is shown as such, and ticking the switch replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/autostart.hpp"
#include "ui/widgets.hpp"
#include "util/error.hpp"

namespace cvsb::ui {

inline constexpr const char* kStartAtLoginLabel = "Start at log-in";

// The entry as the window last read it, and the last failed change.
struct StartAtLogin {
    enum class Shown : std::uint8_t { Off, On, OtherProgram, Unreadable };
    Shown shown = Shown::Off;
    std::string detail;                  // OtherProgram: what the entry starts; Unreadable: why
    std::optional<std::string> failure;  // the last change that failed, with its cause
    bool on() const { return shown == Shown::On; }
};

// Reading and writing the entry; tests put stand-ins here.
struct StartAtLoginAccess {
    std::function<Result<std::optional<platform::AutostartEntry>>()> read;
    std::function<Status(bool on)> write;
    std::string location;  // where the entry lives, for the switch's hover text
};
// The system's entry for the running program.
StartAtLoginAccess system_start_at_login();

// Reads the entry into `state`; a failed change stays shown.
void refresh_start_at_login(StartAtLogin& state, const StartAtLoginAccess& access);
// Turns the entry on or off, then reads it back.
void change_start_at_login(StartAtLogin& state, const StartAtLoginAccess& access, bool on);

// The switch and what it has to say; the value the user asked for when it was clicked.
std::optional<bool> show_start_at_login(const StartAtLogin& state, const std::string& location, Ui& ui);

}  // namespace cvsb::ui
