// The program's icon, described once as shapes: a red disc with a white eighth
// note, in a box 32 units wide. The tray's 32-pixel bitmap samples it at each
// pixel's corner (hard edges); the window's icons and the .exe's icon resource
// are drawn from it at any size with each pixel's covered area (anti-aliased).
// Standard library only: a build-time tool (tools/write_ico.cpp) links it to
// write the .ico that the Windows program file carries.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace cvsb::ui {

inline constexpr int kIconBox = 32;
inline constexpr std::array<std::uint8_t, 3> kIconRed{220, 30, 40};
inline constexpr std::array<std::uint8_t, 3> kIconWhite{255, 255, 255};

// What covers the point (x, y) of the box (origin top left, y down).
enum class IconPaint : std::uint8_t { None, Red, White };
IconPaint icon_paint_at(double x, double y);

// One square image, 8-bit RGBA with straight alpha, rows from the top.
struct IconImage {
    int size = 0;
    std::vector<std::uint8_t> rgba;
};

// The icon at `size` pixels, each pixel the mean of what covers its area.
IconImage draw_icon(int size);

// The sizes a window and a program file offer the desktop.
inline constexpr std::array<int, 5> kIconSizes{16, 24, 32, 48, 256};
std::vector<IconImage> draw_icon_set();

// The images as an .ico file (what a Windows program file's icon resource is
// made from): one 32-bit DIB per image, with its transparency mask.
std::vector<std::uint8_t> encode_ico(const std::vector<IconImage>& images);

}  // namespace cvsb::ui
