#include "platform/tray_indicator.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "platform/fs.hpp"
#include "platform/linux/tray_icon.hpp"

namespace cvsb::platform {
namespace {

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
