#include "platform/tray_indicator.hpp"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stb_image_write.h>

#include "platform/fs.hpp"
#include "platform/linux/tray_icon.hpp"

// Last: Xlib's macros (Status, None) would rename the project's own names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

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
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr int kBusCallMs = 1000;

// Whether the watcher on the bus has a host that shows items (a watcher
// without one shows nothing). A watcher that does not say counts as having one.
bool watcher_has_host(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, &error);
    if (!reply) {
        g_error_free(error);
        return true;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool registered = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr,
                                                  &error);
    if (!reply) {
        g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// An XEmbed system tray (older panels) on the display: the indicator falls
// back to an icon there when no StatusNotifier watcher runs.
bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}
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
    // The desktop's tray: the StatusNotifier watcher (followed on the bus),
    // with a host, or an XEmbed tray seen at the start.
    GDBusConnection* bus = nullptr;
    guint watch = 0;
    bool watcher_host = false;
    bool xembed = false;

    static void on_activate(GtkMenuItem*, gpointer data) {
        auto* slot = static_cast<std::pair<Impl*, std::size_t>*>(data);
        if (slot->first->ticking) return;
        slot->first->clicks.push_back(slot->second);
    }
    static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->watcher_host = watcher_has_host(connection);
    }
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->watcher_host = false;
    }

    // Looks for the desktop's tray now and follows its watcher from here on.
    void follow_host() {
        xembed = xembed_tray_present();
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_error_free(error);
            return;
        }
        watcher_host = name_has_owner(bus, kWatcherName) && watcher_has_host(bus);
        watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, this, nullptr);
    }

    void run_until_idle() {
        // Bounded, so a flood of events cannot hold the turn forever.
        for (int i = 0; i < 1000 && g_main_context_iteration(context, FALSE); ++i) {
        }
    }

    ~Impl() {
        if (watch != 0) g_bus_unwatch_name(watch);
        if (bus) g_object_unref(bus);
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
    impl->follow_host();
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
bool NativeTray::host_present() const { return impl_->watcher_host || impl_->xembed; }

std::optional<std::size_t> NativeTray::next_click() {
    if (impl_->clicks.empty()) return std::nullopt;
    const std::size_t i = impl_->clicks.front();
    impl_->clicks.pop_front();
    return i;
}

}  // namespace cvsb::platform
