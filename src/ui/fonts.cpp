#include "ui/fonts.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include <stb_truetype.h>

#include "platform/fs.hpp"
#include "util/utf8.hpp"

namespace cvsb::ui {
namespace {

// Where Debian's fonts-dejavu-core, fonts-dejavu-extra and fonts-symbola put them.
constexpr const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kSansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* kSansOblique = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf";
constexpr const char* kMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr const char* kMonoBold = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
constexpr const char* kSymbola = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";

constexpr float kBodySize = 15.0f;
constexpr float kHeadingSize = 20.0f;
constexpr float kSmallSize = 12.5f;
constexpr float kMonoSize = 14.0f;

// Text faces: Latin, Greek, Cyrillic, punctuation, arrows and mathematical signs
// (every style can show a name the user typed).
constexpr ImWchar kTextRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F,
                                   0x20A0, 0x20CF, 0x2100, 0x214F, 0x2190, 0x21FF, 0x2200, 0x22FF,
                                   0x25A0, 0x25FF, 0};
// The symbols of the page; Symbola draws those the text face lacks.
constexpr ImWchar kSymbolRanges[] = {0x23FB, 0x23FB, 0x25CF, 0x25CF, 0x267B, 0x267B, 0x26A0, 0x26A0,
                                     0x2705, 0x2705, 0x2714, 0x2716, 0x274C, 0x274C, 0};

constexpr char32_t kWideEmojiCodepoints[] = {0x1F4CB, 0x1F4BE, 0x1F504, 0x1F5D1, 0x1F4C2, 0x1F4D0, 0x1F6AB};
static_assert(std::size(kWideEmojiCodepoints) == std::size(kWideEmoji));

struct FontFiles {
    std::string sans, sans_bold, sans_oblique, mono, mono_bold, symbola;
};

Result<std::string> read_font(const char* path) {
    auto bytes = platform::read_file(path);
    if (!bytes) return std::move(bytes).error().context(std::string("read font ") + path);
    return bytes;
}

// The atlas frees what it owns with ImGui's allocator, so the bytes are copied there.
void* atlas_copy(const std::string& bytes) {
    void* p = IM_ALLOC(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

ImFont* add_face(ImFontAtlas& atlas, const std::string& face, float size, const ImWchar* ranges,
                 const std::string& symbols) {
    ImFontConfig cfg;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    ImFont* font = atlas.AddFontFromMemoryTTF(atlas_copy(face), static_cast<int>(face.size()), size, &cfg, ranges);
    ImFontConfig merge;
    merge.MergeMode = true;
    merge.OversampleH = 2;
    merge.OversampleV = 1;
    atlas.AddFontFromMemoryTTF(atlas_copy(symbols), static_cast<int>(symbols.size()), size, &merge, kSymbolRanges);
    return font;
}

// One emoji picture waiting for its place in the atlas.
struct EmojiGlyph {
    int rect = -1;
    ImFont* font = nullptr;
    char32_t codepoint = 0;
    ImWchar stand_in = 0;
    float scale = 0.0f;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // bitmap box around the baseline origin
};

}  // namespace

ImFont* Fonts::pick(TextStyle style, bool strong, bool italic) const {
    switch (style) {
    case TextStyle::Heading:
        return strong ? heading_strong : heading;
    case TextStyle::Small:
        return italic ? small_italic : small;
    case TextStyle::Monospace:
        return strong ? mono_strong : mono;
    case TextStyle::Body:
        break;
    }
    return strong ? body_strong : body;
}

Result<Fonts> build_fonts(ImFontAtlas& atlas) {
    FontFiles files;
    CVSB_TRY(files.sans, read_font(kSans));
    CVSB_TRY(files.sans_bold, read_font(kSansBold));
    CVSB_TRY(files.sans_oblique, read_font(kSansOblique));
    CVSB_TRY(files.mono, read_font(kMono));
    CVSB_TRY(files.mono_bold, read_font(kMonoBold));
    CVSB_TRY(files.symbola, read_font(kSymbola));

    stbtt_fontinfo symbola;
    if (!stbtt_InitFont(&symbola, reinterpret_cast<const unsigned char*>(files.symbola.data()),
                        stbtt_GetFontOffsetForIndex(reinterpret_cast<const unsigned char*>(files.symbola.data()), 0))) {
        return Error(std::string("read font ") + kSymbola + ": not a TrueType font");
    }

    Fonts f;
    f.body = add_face(atlas, files.sans, kBodySize, kTextRanges, files.symbola);
    f.body_strong = add_face(atlas, files.sans_bold, kBodySize, kTextRanges, files.symbola);
    f.heading = add_face(atlas, files.sans, kHeadingSize, kTextRanges, files.symbola);
    f.heading_strong = add_face(atlas, files.sans_bold, kHeadingSize, kTextRanges, files.symbola);
    f.small = add_face(atlas, files.sans, kSmallSize, kTextRanges, files.symbola);
    f.small_italic = add_face(atlas, files.sans_oblique, kSmallSize, kTextRanges, files.symbola);
    f.mono = add_face(atlas, files.mono, kMonoSize, kTextRanges, files.symbola);
    f.mono_strong = add_face(atlas, files.mono_bold, kMonoSize, kTextRanges, files.symbola);

    // Reserve a rectangle per emoji and font; the picture is painted after the build.
    std::vector<EmojiGlyph> glyphs;
    const std::pair<ImFont*, float> sized[] = {
        {f.body, kBodySize},  {f.body_strong, kBodySize}, {f.heading, kHeadingSize}, {f.heading_strong, kHeadingSize},
        {f.small, kSmallSize}, {f.small_italic, kSmallSize}, {f.mono, kMonoSize},     {f.mono_strong, kMonoSize}};
    for (const auto& [font, size] : sized) {
        for (std::size_t i = 0; i < std::size(kWideEmojiCodepoints); ++i) {
            EmojiGlyph g;
            g.font = font;
            g.codepoint = kWideEmojiCodepoints[i];
            g.stand_in = static_cast<ImWchar>(kFirstEmojiStandIn + i);
            g.scale = stbtt_ScaleForMappingEmToPixels(&symbola, size);
            stbtt_GetCodepointBitmapBox(&symbola, static_cast<int>(g.codepoint), g.scale, g.scale, &g.x0, &g.y0, &g.x1,
                                        &g.y1);
            int advance = 0, bearing = 0;
            stbtt_GetCodepointHMetrics(&symbola, static_cast<int>(g.codepoint), &advance, &bearing);
            const int w = std::max(1, g.x1 - g.x0), h = std::max(1, g.y1 - g.y0);
            g.rect = atlas.AddCustomRectFontGlyph(font, g.stand_in, w, h,
                                                  std::round(static_cast<float>(advance) * g.scale),
                                                  ImVec2(static_cast<float>(g.x0), 0.0f));
            glyphs.push_back(g);
        }
    }
    if (!atlas.Build()) return Error("build the font atlas");

    unsigned char* pixels = nullptr;
    int tex_w = 0, tex_h = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &tex_w, &tex_h);
    for (const EmojiGlyph& g : glyphs) {
        const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(g.rect);
        stbtt_MakeCodepointBitmap(&symbola, pixels + r->Y * tex_w + r->X, r->Width, r->Height, tex_w, g.scale, g.scale,
                                  static_cast<int>(g.codepoint));
        // Sit the picture on the text's baseline, as the font's own glyphs do.
        auto* glyph = const_cast<ImFontGlyph*>(g.font->FindGlyphNoFallback(g.stand_in));
        if (glyph) {
            const float top = std::round(g.font->Ascent) + static_cast<float>(g.y0);
            glyph->Y0 += top;
            glyph->Y1 += top;
        }
    }
    return f;
}

std::string display_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = utf8::next(text, i);
        if (c == 0xFE0F) continue;  // emoji presentation selector: nothing to draw
        bool mapped = false;
        for (std::size_t k = 0; k < std::size(kWideEmojiCodepoints); ++k) {
            if (c == kWideEmojiCodepoints[k]) {
                utf8::append(out, static_cast<char32_t>(kFirstEmojiStandIn + k));
                mapped = true;
                break;
            }
        }
        if (!mapped) utf8::append(out, c);
    }
    return out;
}

}  // namespace cvsb::ui
