#include "platform/tray_indicator.hpp"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stb_image_write.h>

#include "platform/fs.hpp"
#include "platform/linux/tray_icon.hpp"

namespace cvsb::platform {
namespace {

std::atomic<ToolkitLogSink> g_log_sink{nullptr};

ToolkitLogLevel level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return ToolkitLogLevel::Error;
    if (flags & G_LOG_LEVEL_WARNING) return ToolkitLogLevel::Warning;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return ToolkitLogLevel::Info;
    return ToolkitLogLevel::Debug;
}

GLogWriterOutput write_to_sink(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer data) {
    const ToolkitLogSink sink = g_log_sink.load();
    if (!sink) return g_log_writer_default(level, fields, n_fields, data);
    std::string_view domain = "GLib";
    std::string_view message;
    for (gsize i = 0; i < n_fields; ++i) {
        const GLogField& f = fields[i];
        if (!f.value) continue;
        const auto* text = static_cast<const char*>(f.value);
        const std::string_view value = f.length < 0 ? std::string_view(text) : std::string_view(text, f.length);
        if (std::strcmp(f.key, "MESSAGE") == 0) message = value;
        if (std::strcmp(f.key, "GLIB_DOMAIN") == 0 && !value.empty()) domain = value;
    }
    sink(level_of(level), domain, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_toolkit_log(ToolkitLogSink sink) {
    g_log_sink.store(sink);
    // GLib takes one writer per process, before anything logs.
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(write_to_sink, nullptr, nullptr); });
}

namespace {
constexpr const char* kIconName = "corvella-sonobridge";
}  // namespace

NativeTrayIcon::Impl::~Impl() {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

NativeTrayIcon::NativeTrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NativeTrayIcon::NativeTrayIcon(NativeTrayIcon&&) noexcept = default;
NativeTrayIcon& NativeTrayIcon::operator=(NativeTrayIcon&&) noexcept = default;
NativeTrayIcon::~NativeTrayIcon() = default;

Result<NativeTrayIcon> NativeTrayIcon::create(const std::uint8_t* rgba, int width, int height) {
    std::string png;
    auto append = [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    };
    if (!stbi_write_png_to_func(append, &png, width, height, 4, rgba, width * 4)) {
        return Error("PNG encoding failed");
    }
    // The indicator reads its icon from a file: one in a folder of this user's only.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base =
        runtime && runtime[0] == '/' ? std::filesystem::path(runtime) : std::filesystem::temp_directory_path();
    std::string pattern = (base / "cvsb-tray-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return os_error("create private folder in " + base.string(), errno);
    auto impl = std::make_unique<Impl>();
    impl->dir = pattern;
    impl->png = impl->dir / (std::string(kIconName) + ".png");
    CVSB_TRY_VOID(write_file_atomic(impl->png, png, 0600));
    return NativeTrayIcon(std::move(impl));
}

struct NativeTray::Impl {
    explicit Impl(NativeTrayIcon i) : icon(std::move(i)) {}

    GMainContext* context = nullptr;
    GtkWidget* menu = nullptr;
    AppIndicator* indicator = nullptr;
    NativeTrayIcon icon;  // its file outlives the indicator that shows it
    std::deque<std::size_t> clicks;
    // One per text item, handed to its "activate" handler.
    std::deque<std::pair<Impl*, std::size_t>> slots;
    std::vector<GtkWidget*> items;  // by menu position
    bool ticking = false;           // set_ticked is changing a tick: no click

    static void on_activate(GtkMenuItem*, gpointer data) {
        auto* slot = static_cast<std::pair<Impl*, std::size_t>*>(data);
        if (slot->first->ticking) return;
        slot->first->clicks.push_back(slot->second);
    }

    void run_until_idle() {
        // Bounded, so a flood of events cannot hold the turn forever.
        for (int i = 0; i < 1000 && g_main_context_iteration(context, FALSE); ++i) {
        }
    }

    ~Impl() {
        if (indicator) {
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator);
        }
        if (menu) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
        if (context) {
            run_until_idle();  // lets the bus hear that the icon is gone
            g_main_context_release(context);
        }
    }
};

NativeTray::NativeTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NativeTray::~NativeTray() = default;

Result<std::unique_ptr<NativeTray>> NativeTray::create(const std::vector<TrayMenuItem>& menu, NativeTrayIcon icon,
                                                       const std::string& tooltip, const std::string& id) {
    // GTK must not change the process's locale: other threads format numbers.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) return Error("cannot initialise GTK (no display?)");

    auto impl = std::make_unique<Impl>(std::move(icon));
    // No other thread runs GLib's default context: this thread owns it.
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) return Error("GLib's main context is owned by another thread");
    impl->context = context;

    impl->menu = gtk_menu_new();
    g_object_ref_sink(impl->menu);
    for (std::size_t i = 0; i < menu.size(); ++i) {
        GtkWidget* item = menu[i].separator ? gtk_separator_menu_item_new()
                          : menu[i].tick    ? gtk_check_menu_item_new_with_label(menu[i].label.c_str())
                                            : gtk_menu_item_new_with_label(menu[i].label.c_str());
        impl->items.push_back(item);
        if (!menu[i].separator) {
            impl->slots.emplace_back(impl.get(), i);
            g_signal_connect(item, "activate", G_CALLBACK(Impl::on_activate), &impl->slots.back());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
        gtk_widget_show(item);
    }

    const std::string icon_dir = impl->icon.impl().dir.string();
    const std::string icon_name = impl->icon.impl().png.stem().string();
    impl->indicator = app_indicator_new_with_path(id.c_str(), icon_name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    if (!impl->indicator) return Error("cannot create the indicator");
    app_indicator_set_title(impl->indicator, tooltip.c_str());
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    impl->run_until_idle();
    return std::unique_ptr<NativeTray>(new NativeTray(std::move(impl)));
}

void NativeTray::pump() { impl_->run_until_idle(); }

// Blocks in the context's poll; an event, a due timer or a wake-up ends it.
void NativeTray::wait() {
    if (!g_main_context_pending(impl_->context)) g_main_context_iteration(impl_->context, TRUE);
}

void NativeTray::wake() { g_main_context_wakeup(impl_->context); }

void NativeTray::set_ticked(std::size_t position, bool ticked) {
    if (position >= impl_->items.size() || !GTK_IS_CHECK_MENU_ITEM(impl_->items[position])) return;
    // Setting the state activates the item, as a click would.
    impl_->ticking = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(impl_->items[position]), ticked);
    impl_->ticking = false;
}

std::optional<std::size_t> NativeTray::next_click() {
    if (impl_->clicks.empty()) return std::nullopt;
    const std::size_t i = impl_->clicks.front();
    impl_->clicks.pop_front();
    return i;
}

}  // namespace cvsb::platform
