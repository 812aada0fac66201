#include "ui/app_icon.hpp"

#include <gtest/gtest.h>

namespace cvsb::ui {
namespace {

std::array<std::uint8_t, 4> pixel(const IconImage& image, int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * image.size + x) * 4;
    return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

// Every size shows the same picture: clear corners, a red disc whose rim is
// smoothed, and the white note (its stem at box x 16-20, y 2-20; its head near
// box (11, 24)).
TEST(AppIcon, EverySizeDrawsTheDiscAndTheNoteWithSmoothEdges) {
    const std::array<std::uint8_t, 4> clear{0, 0, 0, 0}, red{220, 30, 40, 255}, white{255, 255, 255, 255};
    for (const IconImage& image : draw_icon_set()) {
        const int n = image.size;
        ASSERT_EQ(image.rgba.size(), static_cast<std::size_t>(n * n * 4));
        auto at = [&](double bx, double by) {  // the pixel under a point of the box
            return pixel(image, static_cast<int>(bx * n / kIconBox), static_cast<int>(by * n / kIconBox));
        };
        EXPECT_EQ(pixel(image, 0, 0), clear) << n;
        EXPECT_EQ(pixel(image, n - 1, n - 1), clear) << n;
        EXPECT_EQ(at(5.0, 16.0), red) << n;    // left of the note
        EXPECT_EQ(at(17.0, 15.0), white) << n;  // the stem
        EXPECT_EQ(at(10.0, 25.0), white) << n;  // the head
        int partial = 0;
        for (int x = 0; x < n; ++x) {
            const auto p = pixel(image, x, n / 4);
            if (p[3] > 0 && p[3] < 255) ++partial;
        }
        EXPECT_GE(partial, 2) << n << ": the rim is anti-aliased on both sides";
    }
}

TEST(AppIcon, IcoHoldsEverySizeAs32BitImagesWithMasks) {
    const std::vector<IconImage> images = draw_icon_set();
    const std::vector<std::uint8_t> ico = encode_ico(images);
    auto u16 = [&](std::size_t at) { return ico[at] | ico[at + 1] << 8; };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16); };
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(u16(0), 0);
    EXPECT_EQ(u16(2), 1);
    ASSERT_EQ(u16(4), static_cast<int>(images.size()));
    std::size_t end = 6 + 16 * images.size();
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::size_t entry = 6 + 16 * i;
        const int n = images[i].size;
        EXPECT_EQ(ico[entry], n == 256 ? 0 : n) << n;
        EXPECT_EQ(u16(entry + 6), 32) << n;
        const std::uint32_t size = u32(entry + 8), offset = u32(entry + 12);
        EXPECT_EQ(offset, end) << n << ": images follow each other";
        const std::uint32_t mask_row = (n + 31) / 32 * 4;
        EXPECT_EQ(size, 40 + n * n * 4 + mask_row * n) << n;
        EXPECT_EQ(u32(offset + 4), static_cast<std::uint32_t>(n));
        EXPECT_EQ(u32(offset + 8), static_cast<std::uint32_t>(2 * n)) << "colour and mask halves";
        // The bottom row comes first; its first pixel is clear, so its mask bit is set.
        const std::size_t pixels = offset + 40, mask = pixels + n * n * 4;
        EXPECT_EQ(ico[pixels + 3], 0) << n;
        EXPECT_EQ(ico[mask] & 0x80, 0x80) << n;
        // A pixel of the disc, bottom-up and as BGRA.
        const int x = n / 8, y = n / 2;
        const auto want = pixel(images[i], x, y);
        const std::size_t got = pixels + (static_cast<std::size_t>(n - 1 - y) * n + x) * 4;
        EXPECT_EQ(ico[got], want[2]);
        EXPECT_EQ(ico[got + 2], want[0]);
        EXPECT_EQ(ico[got + 3], want[3]);
        end = offset + size;
    }
    EXPECT_EQ(end, ico.size());
}

}  // namespace
}  // namespace cvsb::ui
