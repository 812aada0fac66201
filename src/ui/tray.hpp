// The tray icon and its menu, on the thread "cvsb-tray". The thread builds the
// menu and the icon, then sleeps until the native side has an event (or the
// window wakes it), lets it run, forwards menu clicks as TrayCommand values on
// `tray_commands` and looks at `tray_shutdown`. It ends on a shutdown message,
// right after forwarding Quit, or when the window's end of `tray_commands` is
// gone. The window talks to it only through those two queues (and wakes it
// after a shutdown message). Nothing wakes it on a timer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray_indicator.hpp"
#include "util/error.hpp"
#include "util/queue.hpp"

namespace cvsb::ui {

// Which text item of the menu was clicked.
enum class TrayCommand : std::uint8_t { ShowWindow = 0, Calibrate = 1, HideWindow = 2, Quit = 3, StartAtLogin = 4 };
struct TrayShutdown {};

using TrayCommandSender = util::QueueSender<TrayCommand>;
using TrayCommandReceiver = util::QueueReceiver<TrayCommand>;
using TrayShutdownSender = util::QueueSender<TrayShutdown>;
using TrayShutdownReceiver = util::QueueReceiver<TrayShutdown>;

inline constexpr const char* kTrayTooltip = "Corvella Sonobridge";

// The menu, top to bottom; an empty label is a separator. A tick item shows a
// tick while the window says it is on.
struct TrayMenuEntry {
    std::string label;
    bool separator = false;
    bool tick = false;
};
const std::vector<TrayMenuEntry>& tray_menu_entries();

// The icon: 32 x 32 RGBA pixels, rows from the top; a red disc with a white
// eighth note.
inline constexpr int kTrayIconSize = 32;
using TrayIconPixels = std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4>;
TrayIconPixels draw_tray_pixels();
// The pixels as the system's native icon, or "failed to build tray icon: ..."
// when the conversion fails.
Result<platform::NativeTrayIcon> draw_tray_bitmap();

// Whether the desktop shows the tray's icon, as the tray thread last found it.
// Without a tray host the window is the only way in: it must not hide.
struct TrayHostState {
    std::atomic<bool> known{false};
    std::atomic<bool> present{false};
    bool absent() const { return known.load() && !present.load(); }
};

// The native icon and menu as the loop sees them. Built, used and destroyed on
// the tray thread only; destroying it removes the icon.
class TrayIndicator {
public:
    virtual ~TrayIndicator() = default;
    // Whether the desktop has a tray that shows the icon (changes show after pump()).
    virtual bool host_present() { return true; }
    // Lets the native side run (events, bus traffic) until it has nothing to do.
    virtual void pump() = 0;
    // Sleeps until the native side has something to do or wake() was called.
    virtual void wait() = 0;
    // Ends a wait() from any thread while the indicator exists; never lost.
    virtual void wake() = 0;
    // The next menu click not yet taken, as an index into tray_menu_entries().
    virtual std::optional<std::size_t> next_click() = 0;
    // Shows or clears the tick of the tick item at `entry`.
    virtual void set_ticked(std::size_t entry, bool ticked) {
        (void)entry;
        (void)ticked;
    }
};
// Builds the indicator, with its icon, from the menu and the tooltip.
using TrayIndicatorBuilder = std::function<Result<std::unique_ptr<TrayIndicator>>(
    const std::vector<TrayMenuEntry>& menu, const std::string& tooltip)>;

// "tray build failed: {error}" / "failed to spawn tray thread: {error}".
Error wrap_tray_build_error(const Error& error);
Error wrap_tray_spawn_error(const std::string& reason);

// How another thread wakes the tray thread: rings its indicator while there is
// one, nothing before it is built or after it is gone. It also carries the
// window's word on the "Start at log-in" tick, which the thread takes in its
// next turn (the latest word wins).
class TrayAlarm {
public:
    void ring();
    void attach(TrayIndicator* indicator);  // nullptr detaches
    void tell_start_at_login(bool on);      // and rings
    std::optional<bool> take_start_at_login();

private:
    std::mutex mu_;
    TrayIndicator* indicator_ = nullptr;
    std::optional<bool> start_at_login_;
};

// The thread's body: builds, then runs its turns until one of the three ends,
// waiting in the indicator between turns. `wake` runs after every command sent
// and when the tray host comes or goes, so a window waiting for input takes it
// at once; `alarm` (may be null) rings the indicator while it exists; `host`
// (may be null) follows whether the desktop shows the icon, which the log
// tells: "tray icon installed", or that there is no tray host.
void run_tray_thread(TrayCommandSender commands, TrayShutdownReceiver shutdown, const TrayIndicatorBuilder& build,
                     const std::function<void()>& wake, const std::shared_ptr<TrayAlarm>& alarm = nullptr,
                     const std::shared_ptr<TrayHostState>& host = nullptr);

// A running tray thread, the future that is ready once its body has returned,
// its alarm and its host's state (null: not followed).
struct TrayThread {
    std::thread thread;
    std::future<void> finished;
    std::shared_ptr<TrayAlarm> alarm;
    std::shared_ptr<TrayHostState> host;
};
// Starts the tray thread: its body and the queue ends it takes.
using TrayStarter = std::function<Result<TrayThread>(TrayCommandSender, TrayShutdownReceiver)>;
// Starts "cvsb-tray" running run_tray_thread with `build` and `wake`.
Result<TrayThread> spawn_tray_thread(TrayCommandSender commands, TrayShutdownReceiver shutdown,
                                     TrayIndicatorBuilder build, std::function<void()> wake);

// What the window keeps of the tray thread. Releasing it sends the shutdown
// message, wakes the thread and waits for it, at most `join_limit`; a thread that takes
// longer is left to end on its own (WARN), so a hung native call cannot keep
// the program from exiting. Removing the icon can take the shell a moment
// (Wine's own tray: 2 s for its last icon), hence the generous default.
class TrayHandle {
public:
    TrayHandle(TrayShutdownSender shutdown, TrayThread thread,
               std::chrono::milliseconds join_limit = std::chrono::milliseconds(5000))
        : shutdown_(std::move(shutdown)), thread_(std::move(thread)), join_limit_(join_limit) {}
    TrayHandle(TrayHandle&&) noexcept = default;
    TrayHandle& operator=(TrayHandle&&) = delete;
    ~TrayHandle();

    // Ticks or clears "Start at log-in" in the menu.
    void show_start_at_login(bool on);

private:
    TrayShutdownSender shutdown_;
    TrayThread thread_;
    std::chrono::milliseconds join_limit_;
};

}  // namespace cvsb::ui
