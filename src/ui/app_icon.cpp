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

namespace {

void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// BITMAPINFOHEADER, then the pixels bottom-up as BGRA, then the AND mask (one
// bit a pixel, set where transparent), its rows padded to four bytes. The
// header's height counts both halves.
std::vector<std::uint8_t> dib_of(const IconImage& image) {
    const auto n = static_cast<std::uint32_t>(image.size);
    const std::uint32_t mask_row = (n + 31) / 32 * 4;
    std::vector<std::uint8_t> out;
    put32(out, 40);
    put32(out, n);
    put32(out, 2 * n);
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, 0);   // uncompressed
    put32(out, n * n * 4 + mask_row * n);
    for (int i = 0; i < 4; ++i) put32(out, 0);  // resolution, colours
    for (std::uint32_t row = n; row-- > 0;) {
        for (std::uint32_t x = 0; x < n; ++x) {
            const std::uint8_t* p = &image.rgba[(row * n + x) * 4];
            out.insert(out.end(), {p[2], p[1], p[0], p[3]});
        }
    }
    for (std::uint32_t row = n; row-- > 0;) {
        std::vector<std::uint8_t> bits(mask_row, 0);
        for (std::uint32_t x = 0; x < n; ++x) {
            if (image.rgba[(row * n + x) * 4 + 3] == 0) bits[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        out.insert(out.end(), bits.begin(), bits.end());
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_ico(const std::vector<IconImage>& images) {
    std::vector<std::vector<std::uint8_t>> dibs;
    for (const IconImage& image : images) dibs.push_back(dib_of(image));
    std::vector<std::uint8_t> out;
    put16(out, 0);
    put16(out, 1);  // an icon
    put16(out, static_cast<unsigned>(images.size()));
    auto offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int size = images[i].size;
        out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));  // 0 means 256
        out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
        out.push_back(0);  // no palette
        out.push_back(0);
        put16(out, 1);
        put16(out, 32);
        put32(out, static_cast<std::uint32_t>(dibs[i].size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(dibs[i].size());
    }
    for (const auto& dib : dibs) out.insert(out.end(), dib.begin(), dib.end());
    return out;
}

}  // namespace cvsb::ui
