#include "ui/tray_native.hpp"

#include "log/logging.hpp"
#include "platform/gui_window.hpp"
#include "platform/tray_indicator.hpp"

namespace cvsb::ui {
namespace {

constexpr const char* kIndicatorId = "corvella-sonobridge";

class NativeIndicator final : public TrayIndicator {
public:
    explicit NativeIndicator(std::unique_ptr<platform::NativeTray> tray) : tray_(std::move(tray)) {}
    void pump() override { tray_->pump(); }
    void wait() override { tray_->wait(); }
    void wake() override { tray_->wake(); }
    std::optional<std::size_t> next_click() override { return tray_->next_click(); }
    void set_ticked(std::size_t entry, bool ticked) override { tray_->set_ticked(entry, ticked); }
    bool host_present() override { return tray_->host_present(); }

private:
    std::unique_ptr<platform::NativeTray> tray_;
};

}  // namespace

TrayIndicatorBuilder native_tray_builder() {
    return [](const std::vector<TrayMenuEntry>& menu,
              const std::string& tooltip) -> Result<std::unique_ptr<TrayIndicator>> {
        CVSB_TRY(auto icon, draw_tray_bitmap());
        std::vector<platform::TrayMenuItem> items;
        for (const auto& e : menu) items.push_back({e.label, e.separator, e.tick});
        auto tray = platform::NativeTray::create(items, std::move(icon), tooltip, kIndicatorId);
        if (!tray) return wrap_tray_build_error(tray.error());
        return std::unique_ptr<TrayIndicator>(new NativeIndicator(std::move(*tray)));
    };
}

namespace {

// The toolkit's messages go through the program's log, under their domain as
// target: the filter governs them and the log file keeps them.
void log_toolkit_message(platform::ToolkitLogLevel level, std::string_view domain, std::string_view message) {
    logging::Level ours = logging::Level::Debug;
    switch (level) {
    case platform::ToolkitLogLevel::Error:
        ours = logging::Level::Error;
        break;
    case platform::ToolkitLogLevel::Warning:
        ours = logging::Level::Warn;
        break;
    case platform::ToolkitLogLevel::Info:
        ours = logging::Level::Info;
        break;
    case platform::ToolkitLogLevel::Debug:
        break;
    }
    logging::bridge(ours, domain, message);
}

}  // namespace

TrayStarter native_tray_starter() {
    platform::route_toolkit_log(log_toolkit_message);
    return [](TrayCommandSender commands, TrayShutdownReceiver shutdown) {
        return spawn_tray_thread(std::move(commands), std::move(shutdown), native_tray_builder(),
                                 platform::wake_gui_window);
    };
}

}  // namespace cvsb::ui
