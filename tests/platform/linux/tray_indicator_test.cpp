#include "platform/tray_indicator.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <stb_image.h>

#include "platform/fs.hpp"
#include "platform/linux/tray_icon.hpp"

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

// The indicator takes its icon by file: the PNG holds exactly the pixels, sits
// in a folder only this user can enter, and goes with the icon.
TEST(NativeTrayIcon, PngFileHoldsThePixelsAndGoesWithTheIcon) {
    std::uint8_t rgba[3 * 2 * 4];
    for (std::size_t i = 0; i < sizeof rgba; ++i) rgba[i] = static_cast<std::uint8_t>(i * 11);
    std::filesystem::path dir, png;
    {
        auto icon = NativeTrayIcon::create(rgba, 3, 2);
        ASSERT_TRUE(icon.ok()) << icon.error().chain_text();
        dir = icon->impl().dir;
        png = icon->impl().png;
        EXPECT_EQ(png.parent_path(), dir);
        EXPECT_EQ(png.extension(), ".png");
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        auto bytes = read_file(png);
        ASSERT_TRUE(bytes.ok());
        int w = 0, h = 0, n = 0;
        unsigned char* decoded = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes->data()),
                                                       static_cast<int>(bytes->size()), &w, &h, &n, 4);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(w, 3);
        EXPECT_EQ(h, 2);
        EXPECT_TRUE(std::equal(std::begin(rgba), std::end(rgba), decoded));
        stbi_image_free(decoded);

        // Moving the icon (into the tray) keeps the file.
        NativeTrayIcon moved = std::move(*icon);
        EXPECT_TRUE(std::filesystem::exists(png));
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace cvsb::platform
