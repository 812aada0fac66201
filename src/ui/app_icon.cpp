#include "ui/app_icon.hpp"

#include <cmath>

namespace cvsb::ui {
namespace {

// The disc: centre and radius in box units.
constexpr double kDiscCentre = 16.0;
constexpr double kDiscRadius = 15.0;

// The eighth note, 16 x 16 cells of 2 x 2 units; row 0 at the top. Only the
// part between 4 and 28 units shows, so it stays inside the disc.
constexpr const char* kGlyph[16] = {
    "........XX......", "........XXX.....", "........XXXX....", "........XX.XX...",
    "........XX..XX..", "........XX...XX.", "........XX....XX", "........XX....XX",
    "........XX......", "........XX......", ".....XXXXX......", "....XXXXXX......",
    "...XXXXXXX......", "...XXXXXX.......", "....XXXX........", "................",
};
constexpr double kGlyphMin = 4.0;
constexpr double kGlyphMax = 28.0;

// Samples per pixel side when drawing: enough for smooth edges at 16 pixels.
constexpr int kSamples = 8;

}  // namespace

IconPaint icon_paint_at(double x, double y) {
    const double dx = x - kDiscCentre, dy = y - kDiscCentre;
    if (dx * dx + dy * dy > kDiscRadius * kDiscRadius) return IconPaint::None;
    if (x >= kGlyphMin && x < kGlyphMax && y >= kGlyphMin && y < kGlyphMax) {
        const auto row = static_cast<int>(y / 2.0), column = static_cast<int>(x / 2.0);
        if (kGlyph[row][column] == 'X') return IconPaint::White;
    }
    return IconPaint::Red;
}

IconImage draw_icon(int size) {
    IconImage image;
    image.size = size;
    image.rgba.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    const double unit = static_cast<double>(kIconBox) / size;  // box units per pixel
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            // Sums of the covered samples' colours (premultiplied) and their count.
            double r = 0, g = 0, b = 0;
            int covered = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double x = (px + (sx + 0.5) / kSamples) * unit;
                    const double y = (py + (sy + 0.5) / kSamples) * unit;
                    const IconPaint paint = icon_paint_at(x, y);
                    if (paint == IconPaint::None) continue;
                    const auto& c = paint == IconPaint::White ? kIconWhite : kIconRed;
                    r += c[0], g += c[1], b += c[2];
                    ++covered;
                }
            }
            std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(py) * size + px) * 4];
            if (covered == 0) continue;
            // Straight alpha: the covered part's mean colour, the coverage as alpha.
            p[0] = static_cast<std::uint8_t>(std::lround(r / covered));
            p[1] = static_cast<std::uint8_t>(std::lround(g / covered));
            p[2] = static_cast<std::uint8_t>(std::lround(b / covered));
            p[3] = static_cast<std::uint8_t>(std::lround(255.0 * covered / (kSamples * kSamples)));
        }
    }
    return image;
}

std::vector<IconImage> draw_icon_set() {
    std::vector<IconImage> set;
    for (int size : kIconSizes) set.push_back(draw_icon(size));
    return set;
}

}  // namespace cvsb::ui
