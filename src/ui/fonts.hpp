// The window's text styles as fonts of one atlas: body, heading, small and
// monospace (the system's sans and monospace faces, with bold and italic faces
// for the strong and italic flags; platform/font_files), every one with the
// page's symbols merged from the symbol fonts, each glyph from the first that has it.
// ImGui here stores characters in 16 bits, so the emoji above U+FFFF that the
// page's labels carry are drawn as glyphs of their own at private-use code
// points: texts keep the real emoji, and display_text maps them just before
// drawing.
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

#include "util/error.hpp"

namespace cvsb::ui {

enum class TextStyle : unsigned char { Body, Heading, Small, Monospace };

struct Fonts {
    ImFont* body = nullptr;
    ImFont* body_strong = nullptr;
    ImFont* heading = nullptr;
    ImFont* heading_strong = nullptr;
    ImFont* small = nullptr;
    ImFont* small_italic = nullptr;
    ImFont* mono = nullptr;
    ImFont* mono_strong = nullptr;

    ImFont* pick(TextStyle style, bool strong, bool italic) const;
};

// Adds every font to `atlas` (which must be empty), builds it and paints the
// emoji glyphs. Fails when a font file cannot be read.
Result<Fonts> build_fonts(ImFontAtlas& atlas);

// The wide emoji the page uses, in the order of their private-use stand-ins
// (U+E000 onwards).
inline constexpr std::string_view kWideEmoji[] = {"📋", "💾", "🔄", "🗑", "📂", "📐", "🚫"};
inline constexpr unsigned kFirstEmojiStandIn = 0xE000;

// `text` with each wide emoji replaced by its stand-in and variation selectors
// dropped, so every character fits ImGui's 16-bit characters.
std::string display_text(std::string_view text);

}  // namespace cvsb::ui
