#include "ui/tray.hpp"

#include <system_error>
#include <utility>

#include "log/logging.hpp"
#include "platform/gui_window.hpp"
#include "platform/thread_name.hpp"
#include "ui/app_icon.hpp"

namespace cvsb::ui {
namespace {

constexpr const char* kTrayTarget = "corvella_sonobridge::ui::tray";

// The menu positions of the text items, in TrayCommand order.
constexpr std::size_t kStartAtLoginEntry = 5;
constexpr std::size_t kCommandEntries[] = {0, 1, 3, 7, kStartAtLoginEntry};

std::optional<TrayCommand> command_for_entry(std::size_t entry) {
    for (std::size_t k = 0; k < std::size(kCommandEntries); ++k) {
        if (kCommandEntries[k] == entry) return static_cast<TrayCommand>(k);
    }
    return std::nullopt;
}

}  // namespace

const std::vector<TrayMenuEntry>& tray_menu_entries() {
    static const std::vector<TrayMenuEntry> entries = {
        {"Open Status / Show Window", false},
        {"Calibrate Microphones...", false},
        {"", true},
        {"Hide Window", false},
        {"", true},
        {"Start at log-in", false, true},
        {"", true},
        {"Quit", false},
    };
    return entries;
}

TrayIconPixels draw_tray_pixels() {
    // The icon's shapes sampled at each pixel's top-left corner: hard edges.
    TrayIconPixels px{};
    for (int y = 0; y < kTrayIconSize; ++y) {
        for (int x = 0; x < kTrayIconSize; ++x) {
            std::uint8_t* p = &px[static_cast<std::size_t>((y * kTrayIconSize + x) * 4)];
            const IconPaint paint = icon_paint_at(x, y);
            if (paint == IconPaint::None) continue;  // transparent outside the disc
            const auto& c = paint == IconPaint::White ? kIconWhite : kIconRed;
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
        }
    }
    return px;
}

Result<platform::NativeTrayIcon> draw_tray_bitmap() {
    const TrayIconPixels px = draw_tray_pixels();
    auto icon = platform::NativeTrayIcon::create(px.data(), kTrayIconSize, kTrayIconSize);
    if (!icon) return Error("failed to build tray icon: " + icon.error().chain_text());
    return icon;
}

Error wrap_tray_build_error(const Error& error) { return Error("tray build failed: " + error.chain_text()); }

Error wrap_tray_spawn_error(const std::string& reason) { return Error("failed to spawn tray thread: " + reason); }

void TrayAlarm::ring() {
    std::lock_guard lock(mu_);
    if (indicator_) indicator_->wake();
}

void TrayAlarm::attach(TrayIndicator* indicator) {
    std::lock_guard lock(mu_);
    indicator_ = indicator;
}

void TrayAlarm::tell_start_at_login(bool on) {
    std::lock_guard lock(mu_);
    start_at_login_ = on;
    if (indicator_) indicator_->wake();
}

std::optional<bool> TrayAlarm::take_start_at_login() {
    std::lock_guard lock(mu_);
    return std::exchange(start_at_login_, std::nullopt);
}

namespace {

constexpr const char* kNoHost = "no tray host — the status window is the way in";

// The desktop's tray as the indicator finds it now: told in the log and to the
// window when it changed (`was`: none at the start).
void note_host(TrayIndicator& indicator, const std::shared_ptr<TrayHostState>& host, std::optional<bool>& was,
               const std::function<void()>& wake) {
    const bool present = indicator.host_present();
    if (was == present) return;
    if (present) {
        logging::info(kTrayTarget, "tray icon installed");
    } else {
        logging::info(kTrayTarget, was ? "tray host gone — the status window is the way in" : kNoHost);
    }
    const bool changed = was.has_value();
    was = present;
    if (!host) return;
    host->present = present;
    host->known = true;
    if (changed && wake) wake();
}

// The turns of a built indicator, until one of the three ends.
void serve_tray(TrayIndicator& indicator, const TrayCommandSender& commands, TrayShutdownReceiver& shutdown,
                const std::function<void()>& wake, TrayAlarm* alarm, const std::shared_ptr<TrayHostState>& host,
                std::optional<bool>& host_was) {
    for (bool first = true;; first = false) {
        if (!first) indicator.wait();
        indicator.pump();
        note_host(indicator, host, host_was, wake);
        if (shutdown.try_recv().status == util::QueueStatus::Item) {
            logging::debug(kTrayTarget, "tray shutdown signal received");
            return;
        }
        if (const auto on = alarm ? alarm->take_start_at_login() : std::nullopt) {
            indicator.set_ticked(kStartAtLoginEntry, *on);
        }
        while (auto entry = indicator.next_click()) {
            const auto command = command_for_entry(*entry);
            if (!command) continue;
            if (commands.try_send(*command) != util::QueueSend::Sent) {
                logging::debug(kTrayTarget, "event receiver dropped; tray thread exiting");
                return;
            }
            if (wake) wake();
            if (*command == TrayCommand::Quit) return;
        }
    }
}

}  // namespace

void run_tray_thread(TrayCommandSender commands, TrayShutdownReceiver shutdown, const TrayIndicatorBuilder& build,
                     const std::function<void()>& wake, const std::shared_ptr<TrayAlarm>& alarm,
                     const std::shared_ptr<TrayHostState>& host) {
    auto indicator = build(tray_menu_entries(), kTrayTooltip);
    if (!indicator) {
        logging::warn(kTrayTarget, "tray thread exited with error",
                      {logging::display("error", indicator.error().chain_text())});
        if (host) {
            host->present = false;
            host->known = true;
        }
        if (wake) wake();
        return;
    }
    std::optional<bool> host_was;
    note_host(**indicator, host, host_was, wake);
    if (alarm) alarm->attach(indicator->get());
    serve_tray(**indicator, commands, shutdown, wake, alarm.get(), host, host_was);
    if (alarm) alarm->attach(nullptr);  // before the indicator goes
}

Result<TrayThread> spawn_tray_thread(TrayCommandSender commands, TrayShutdownReceiver shutdown,
                                     TrayIndicatorBuilder build, std::function<void()> wake) {
    std::promise<void> done;
    TrayThread t;
    t.finished = done.get_future();
    t.alarm = std::make_shared<TrayAlarm>();
    t.host = std::make_shared<TrayHostState>();
    try {
        t.thread = std::thread([commands = std::move(commands), shutdown = std::move(shutdown),
                                build = std::move(build), wake = std::move(wake), alarm = t.alarm, host = t.host,
                                done = std::move(done)]() mutable {
            platform::set_thread_name("cvsb-tray");
            run_tray_thread(std::move(commands), std::move(shutdown), build, wake, alarm, host);
            // The indicator and both queue ends are gone by now.
            done.set_value();
        });
    } catch (const std::system_error& e) {
        return wrap_tray_spawn_error(e.what());
    }
    return t;
}

void TrayHandle::show_start_at_login(bool on) {
    if (thread_.alarm) thread_.alarm->tell_start_at_login(on);
}

TrayHandle::~TrayHandle() {
    if (!thread_.thread.joinable()) return;
    // A thread that has already ended (after Quit) has no receiver: that is fine.
    shutdown_.try_send(TrayShutdown{});
    shutdown_.release();
    if (thread_.alarm) thread_.alarm->ring();
    // Waits in short steps, serving the tray's calls into this thread's windows
    // meanwhile: a tray that removes its window may wait for them.
    const auto deadline = std::chrono::steady_clock::now() + join_limit_;
    bool ended = !thread_.finished.valid();
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        platform::serve_window_calls();
        ended = thread_.finished.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready;
    }
    if (!ended) {
        logging::warn(kTrayTarget, "tray thread did not stop in time; leaving it behind",
                      {logging::num("waited_ms", join_limit_.count())});
        thread_.thread.detach();
        return;
    }
    thread_.thread.join();
}

}  // namespace cvsb::ui
