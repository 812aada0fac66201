#include "platform/tray_indicator.hpp"

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

namespace cvsb::platform {
namespace {

struct Logged {
    ToolkitLogLevel level;
    std::string domain, message;
};
std::vector<Logged> g_logged;

void keep(ToolkitLogLevel level, std::string_view domain, std::string_view message) {
    g_logged.push_back({level, std::string(domain), std::string(message)});
}

// GLib's messages reach the sink, not standard error: level, domain and the
// UTF-8 text (GLib's own printer would turn the quotes into '?' in the C locale).
TEST(ToolkitLog, GLibMessagesGoToTheSink) {
    g_logged.clear();
    route_toolkit_log(keep);
    g_log("libayatana-appindicator", G_LOG_LEVEL_WARNING, "Unable to get the session bus: %s",
          "Failed to execute child process “dbus-launch”");
    g_log("Gtk", G_LOG_LEVEL_MESSAGE, "a message");
    g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "a detail");
    g_log(nullptr, G_LOG_LEVEL_CRITICAL, "no domain");
    route_toolkit_log(nullptr);  // back to GLib's own printer for the rest of the process
    ASSERT_EQ(g_logged.size(), 4u);
    EXPECT_EQ(g_logged[0].level, ToolkitLogLevel::Warning);
    EXPECT_EQ(g_logged[0].domain, "libayatana-appindicator");
    EXPECT_EQ(g_logged[0].message, "Unable to get the session bus: Failed to execute child process “dbus-launch”");
    EXPECT_EQ(g_logged[1].level, ToolkitLogLevel::Info);
    EXPECT_EQ(g_logged[1].domain, "Gtk");
    EXPECT_EQ(g_logged[2].level, ToolkitLogLevel::Debug);
    EXPECT_EQ(g_logged[3].level, ToolkitLogLevel::Error);
    EXPECT_EQ(g_logged[3].domain, "GLib");
    EXPECT_EQ(g_logged[3].message, "no domain");
}

}  // namespace
}  // namespace cvsb::platform
