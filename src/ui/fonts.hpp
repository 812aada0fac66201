// The window's text styles as fonts of one atlas: body, heading, small and
// monospace, with bold and oblique faces for the strong and italic flags.
//
// The atlas holds only the characters the window has shown. Every text passes
// through FontBook::shown as it is drawn; a character that the font drawing it
// lacks is noted, and before the next frame update() rebuilds the atlas with it,
// taken from the style's text face, else the symbol face, else a font already
// taken for another character, else the first installed font that has it
// (platform/font_files: the desktop's own font matching), sized so its letters
// match the style's own (its capitals as tall). So a script that is
// never shown costs nothing, and a name in any script the system has fonts for
// shows in its own letters. The frame that noted a new character is not shown
// (wants_rebuild), so nobody sees the stand-in '?'.
//
// ImGui here stores characters in 16 bits: characters above U+FFFF (the page's
// emoji, a name's) become glyphs of their own at private-use code points,
// painted from the font that has them. Texts keep the real characters; shown()
// maps them just before drawing and original() maps an edited text back.
// Font files are mapped once and shared by every style; the atlas owns no copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <imgui.h>

#include "platform/font_files.hpp"
#include "util/error.hpp"

namespace cvsb::ui {

enum class TextStyle : unsigned char { Body, Heading, Small, Monospace };

// Installed fonts that have a character, best first (platform::fonts_with_char).
using FontLookup = std::function<std::vector<platform::FontFace>(char32_t, const platform::FontWish&)>;
FontLookup system_font_lookup();

inline constexpr char32_t kFirstStandIn = 0xE000;  // private use, upwards
inline constexpr char32_t kLastStandIn = 0xF8FF;

class FontBook {
public:
    // Maps the text and symbol faces and builds a first atlas (printable ASCII
    // and the ellipsis). A face that cannot be read is logged (WARN) and its
    // styles take a stand-in: bold and oblique the regular face, monospace the
    // sans face, and without any text face ImGui's built-in font.
    static Result<std::unique_ptr<FontBook>> create(ImFontAtlas& atlas, const platform::TextFaces& faces,
                                                   FontLookup lookup, float scale = 1.0f);
    ~FontBook();
    FontBook(const FontBook&) = delete;
    FontBook& operator=(const FontBook&) = delete;

    ImFont* pick(TextStyle style, bool strong, bool italic) const;
    ImFont* body() const { return pick(TextStyle::Body, false, false); }

    // `text` as ImGui draws it with `font`: characters above U+FFFF become their
    // stand-ins, invisible format characters (variation selectors, zero-width
    // joiners, direction marks) are dropped, and characters `font` has no glyph
    // for yet are noted for the next update().
    std::string shown(std::string_view text, const ImFont* font);
    // The text a shown text stands for (stand-ins back to their characters).
    std::string original(std::string_view shown) const;

    // The screen's scale (1 at 96 dpi): every style is rasterised at its size
    // times the scale, so text stays sharp. A new scale rebuilds the atlas at the
    // next update().
    float scale() const { return scale_; }
    void set_scale(float scale);
    // Points (sizes at scale 1) in pixels.
    float px(float points) const { return points * scale_; }

    // Texts of this frame wanted characters the atlas lacks.
    bool wants_rebuild() const;
    // Between frames (never inside ImGui's frame): rebuilds the atlas when texts
    // wanted new characters or the scale changed; true when it did. Characters no installed font has
    // are given up for good, so a frame never waits on them twice.
    bool update();

    // What the atlas holds now (for the log and tests).
    std::size_t glyph_count() const;
    std::vector<std::filesystem::path> files_in_atlas() const;

    struct Face;
    struct Slot;

private:
    FontBook(ImFontAtlas& atlas, FontLookup lookup);
    ImWchar stand_in(char32_t c);
    struct SlotChars;
    struct Build;
    // The atlas anew, in steps: per style its characters by face, its fonts and
    // its stand-ins' boxes; then the build, the stand-ins' pictures, and what
    // the build left out given up.
    void rebuild();
    SlotChars chars_by_face(Slot& slot);
    void add_fonts(Slot& slot, const SlotChars& chars, Build& build);
    void add_stand_ins(Slot& slot, const SlotChars& chars, Build& build);
    void paint_stand_ins(const Build& build);
    void give_up_unbuilt();
    float size_in(const Slot& slot, const Face& face) const;
    float stand_in_scale(const Slot& slot, const Face& face) const;
    const Face* source_for(Slot& slot, char32_t c);
    const Face* own_face(const Slot& slot) const;
    const Face* load(const platform::FontFace& ref);

    ImFontAtlas& atlas_;
    FontLookup lookup_;
    std::vector<std::unique_ptr<Face>> faces_;  // text faces, symbols, then the fallbacks in the order taken
    std::size_t fixed_faces_ = 0;               // the text and symbol faces (null: unreadable)
    std::array<std::optional<std::size_t>, 6> own_;  // per fixed face: the face drawn in its place
    std::size_t built_in_ = SIZE_MAX;                 // ImGui's built-in font, when a style needs it
    std::vector<std::unique_ptr<Slot>> slots_;  // one per style and flag set, in atlas order
    std::unordered_map<char32_t, ImWchar> stand_ins_;
    std::vector<char32_t> stood_for_;  // by stand-in - kFirstStandIn
    std::unordered_set<std::string> unreadable_;  // fallback files that did not load
    float scale_ = 1.0f;
    bool scale_changed_ = false;
};

}  // namespace cvsb::ui
