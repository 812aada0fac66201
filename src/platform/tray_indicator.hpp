// The desktop's tray: an icon with a menu, built, used and destroyed on the one
// thread that creates it, which lets it run with pump().
// Linux: libayatana-appindicator over GTK, published on the session bus as a
// StatusNotifierItem with its menu over com.canonical.dbusmenu; the thread owns
// GLib's main context and sleeps in it until an event or a wake comes. Without
// a StatusNotifier host the indicator stays unregistered (or falls back to an
// icon in an XEmbed tray, when there is one); host_present() says whether the
// desktop has either, and follows the StatusNotifier watcher coming and going.
// Windows: Shell_NotifyIconW with a hidden window of the thread's own; pump()
// takes the thread's window messages, wait() sleeps until one comes. A left click on the icon counts as a click
// on the first menu item; a right click opens the menu (TrackPopupMenu). The
// icon is added again when Explorer restarts and removed when the tray goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace cvsb::platform {

// The icon in the system's own form, made from 8-bit RGBA pixels (rows from
// the top): on Linux a PNG file in a folder only this user can use (the
// indicator takes icons by file), removed with the icon; on Windows an icon
// handle. Errors are the conversion's own.
class NativeTrayIcon {
public:
    static Result<NativeTrayIcon> create(const std::uint8_t* rgba, int width, int height);
    NativeTrayIcon(NativeTrayIcon&&) noexcept;
    NativeTrayIcon& operator=(NativeTrayIcon&&) noexcept;
    ~NativeTrayIcon();

    struct Impl;  // per system: platform/<system>/tray_icon.hpp
    const Impl& impl() const { return *impl_; }

private:
    explicit NativeTrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The toolkit's own log messages (GLib, GTK, the indicator library). Left
// alone, GLib prints them on standard error, past the program's log filter and
// in the locale's character set.
enum class ToolkitLogLevel : unsigned char { Error, Warning, Info, Debug };
using ToolkitLogSink = void (*)(ToolkitLogLevel level, std::string_view domain, std::string_view message);
// From now on every toolkit log message of the process goes to `sink` instead,
// on the thread that logs it, with its domain ("GLib-GIO", "Gtk", …; "GLib"
// when it names none) and its text in UTF-8. Set it before the tray starts;
// a later call only changes the sink.
void route_toolkit_log(ToolkitLogSink sink);

struct TrayMenuItem {
    std::string label;
    bool separator = false;
    bool tick = false;  // a tick item (a check mark beside it while ticked)
};

class NativeTray {
public:
    // Builds the menu and installs the icon with the tooltip `tooltip` on the
    // calling thread. `id` names the indicator on the bus (Linux).
    static Result<std::unique_ptr<NativeTray>> create(const std::vector<TrayMenuItem>& menu, NativeTrayIcon icon,
                                                      const std::string& tooltip, const std::string& id);
    ~NativeTray();
    NativeTray(const NativeTray&) = delete;
    NativeTray& operator=(const NativeTray&) = delete;

    // Lets the tray run until it has nothing left to do (an open menu runs
    // inside it until it closes).
    void pump();
    // Sleeps until the tray has something to do (an event, a message) or
    // wake() was called; pump() then takes what is left.
    void wait();
    // Makes a wait() of the tray's thread return; callable from any thread for
    // as long as the tray exists. A wake before the wait is not lost.
    void wake();
    // The menu position of the next activated item not yet taken.
    std::optional<std::size_t> next_click();
    // Shows or clears the tick of the tick item at `position`; a change made
    // here is no click.
    void set_ticked(std::size_t position, bool ticked);
    // Whether the desktop has a tray that shows the icon now (Linux: a
    // StatusNotifier watcher with a host on the session bus, or an XEmbed tray;
    // Windows: the notification area took the icon). Changes show after pump().
    bool host_present() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    explicit NativeTray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace cvsb::platform
