// The system's font files for the window, by role, best first: the text faces
// and the faces that draw its symbols and emoji. Linux: Debian's DejaVu and
// Symbola. Windows: the fonts folder (Segoe UI, Consolas, Segoe UI Symbol and
// Emoji), with fallbacks down a list (Arial, Courier New, DejaVu, Symbola) for
// systems that lack a face. Only files that exist are listed.
#pragma once

#include <filesystem>
#include <vector>

namespace cvsb::platform {

enum class FontRole { Sans, SansBold, SansItalic, Mono, MonoBold, Symbols };

std::vector<std::filesystem::path> font_files(FontRole role);

}  // namespace cvsb::platform
