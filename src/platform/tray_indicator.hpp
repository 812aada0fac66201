// The desktop's tray: an indicator icon with a menu (libayatana-appindicator
// over GTK, published on the session bus as a StatusNotifierItem with its menu
// over com.canonical.dbusmenu). Everything of it lives on the one thread that
// creates it, which owns GLib's main context and lets it run with pump().
// Without a StatusNotifier host the indicator stays unregistered (or falls
// back to an unembedded icon); nothing else changes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace cvsb::platform {

// A folder only this user can use, made under $XDG_RUNTIME_DIR (else the
// temporary folder) and removed with its content when released.
class PrivateDir {
public:
    static Result<PrivateDir> create(std::string_view prefix);
    PrivateDir(PrivateDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    PrivateDir& operator=(PrivateDir&&) = delete;
    ~PrivateDir();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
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
};

class NativeTray {
public:
    // Starts GTK on the calling thread, builds the menu and installs the icon
    // (a PNG file) with the title `tooltip`. `id` names the indicator on the bus.
    static Result<std::unique_ptr<NativeTray>> create(const std::vector<TrayMenuItem>& menu,
                                                      const std::filesystem::path& icon_png,
                                                      const std::string& tooltip, const std::string& id);
    ~NativeTray();
    NativeTray(const NativeTray&) = delete;
    NativeTray& operator=(const NativeTray&) = delete;

    // Runs the thread's main context until it has nothing left to do.
    void pump();
    // The menu position of the next activated item not yet taken.
    std::optional<std::size_t> next_click();

    struct Impl;

private:
    explicit NativeTray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace cvsb::platform
