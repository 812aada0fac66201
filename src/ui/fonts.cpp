#include "ui/fonts.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include <stb_truetype.h>

#include "platform/font_files.hpp"
#include "platform/fs.hpp"
#include "util/utf8.hpp"

namespace cvsb::ui {
namespace {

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

// One font file's bytes and where they came from.
struct FontFile {
    std::filesystem::path path;
    std::string bytes;
};

struct FontFiles {
    FontFile sans, sans_bold, sans_oblique, mono, mono_bold;
    std::vector<FontFile> symbols;  // best first; each adds only what those before it lack
};

const char* role_name(platform::FontRole role) {
    switch (role) {
    case platform::FontRole::Sans:
        return "sans";
    case platform::FontRole::SansBold:
        return "sans bold";
    case platform::FontRole::SansItalic:
        return "sans italic";
    case platform::FontRole::Mono:
        return "monospace";
    case platform::FontRole::MonoBold:
        return "monospace bold";
    case platform::FontRole::Symbols:
        break;
    }
    return "symbols";
}

bool is_truetype(const std::string& bytes, stbtt_fontinfo& info) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const int offset = stbtt_GetFontOffsetForIndex(data, 0);
    return offset >= 0 && stbtt_InitFont(&info, data, offset) != 0;
}

// The first file of the role that reads as a TrueType font.
Result<FontFile> read_font(platform::FontRole role) {
    std::string tried;
    for (const auto& path : platform::font_files(role)) {
        auto bytes = platform::read_file(path);
        stbtt_fontinfo info;
        if (bytes.ok() && is_truetype(*bytes, info)) return FontFile{path, std::move(*bytes)};
        tried += (tried.empty() ? "" : ", ") + path.string();
    }
    return Error(std::string("no usable ") + role_name(role) + " font" + (tried.empty() ? "" : " (tried " + tried + ")"));
}

// The atlas frees what it owns with ImGui's allocator, so the bytes are copied there.
void* atlas_copy(const std::string& bytes) {
    void* p = IM_ALLOC(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

ImFont* add_face(ImFontAtlas& atlas, const std::string& face, float size, const ImWchar* ranges,
                 const std::vector<FontFile>& symbols) {
    ImFontConfig cfg;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    ImFont* font = atlas.AddFontFromMemoryTTF(atlas_copy(face), static_cast<int>(face.size()), size, &cfg, ranges);
    // A glyph the face or an earlier symbol font has already is not taken again.
    for (const FontFile& f : symbols) {
        ImFontConfig merge;
        merge.MergeMode = true;
        merge.OversampleH = 2;
        merge.OversampleV = 1;
        atlas.AddFontFromMemoryTTF(atlas_copy(f.bytes), static_cast<int>(f.bytes.size()), size, &merge,
                                   kSymbolRanges);
    }
    return font;
}

// One emoji picture waiting for its place in the atlas.
struct EmojiGlyph {
    int rect = -1;
    const stbtt_fontinfo* from = nullptr;  // the first symbol font that has it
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
    CVSB_TRY(files.sans, read_font(platform::FontRole::Sans));
    CVSB_TRY(files.sans_bold, read_font(platform::FontRole::SansBold));
    CVSB_TRY(files.sans_oblique, read_font(platform::FontRole::SansItalic));
    CVSB_TRY(files.mono, read_font(platform::FontRole::Mono));
    CVSB_TRY(files.mono_bold, read_font(platform::FontRole::MonoBold));

    // Symbol fonts in order, each kept only when it draws a page symbol or emoji
    // that the ones before it lack; every emoji is painted from the first that has it.
    std::vector<stbtt_fontinfo> symbol_info;
    std::vector<char32_t> missing;
    for (ImWchar const* r = kSymbolRanges; r[0] != 0; r += 2) {
        for (unsigned c = r[0]; c <= r[1]; ++c) missing.push_back(c);
    }
    missing.insert(missing.end(), std::begin(kWideEmojiCodepoints), std::end(kWideEmojiCodepoints));
    for (const auto& path : platform::font_files(platform::FontRole::Symbols)) {
        if (missing.empty()) break;
        auto bytes = platform::read_file(path);
        stbtt_fontinfo info;
        if (!bytes.ok() || !is_truetype(*bytes, info)) continue;
        std::vector<char32_t> still;
        for (char32_t c : missing) {
            if (stbtt_FindGlyphIndex(&info, static_cast<int>(c)) == 0) still.push_back(c);
        }
        if (still.size() == missing.size()) continue;
        missing = std::move(still);
        files.symbols.push_back({path, std::move(*bytes)});
    }
    if (files.symbols.empty()) return Error("no usable symbols font");
    // stb keeps pointers into the bytes: make the infos once the list stops growing.
    for (const FontFile& f : files.symbols) is_truetype(f.bytes, symbol_info.emplace_back());

    Fonts f;
    f.body = add_face(atlas, files.sans.bytes, kBodySize, kTextRanges, files.symbols);
    f.body_strong = add_face(atlas, files.sans_bold.bytes, kBodySize, kTextRanges, files.symbols);
    f.heading = add_face(atlas, files.sans.bytes, kHeadingSize, kTextRanges, files.symbols);
    f.heading_strong = add_face(atlas, files.sans_bold.bytes, kHeadingSize, kTextRanges, files.symbols);
    f.small = add_face(atlas, files.sans.bytes, kSmallSize, kTextRanges, files.symbols);
    f.small_italic = add_face(atlas, files.sans_oblique.bytes, kSmallSize, kTextRanges, files.symbols);
    f.mono = add_face(atlas, files.mono.bytes, kMonoSize, kTextRanges, files.symbols);
    f.mono_strong = add_face(atlas, files.mono_bold.bytes, kMonoSize, kTextRanges, files.symbols);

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
            for (const stbtt_fontinfo& info : symbol_info) {
                if (stbtt_FindGlyphIndex(&info, static_cast<int>(g.codepoint)) != 0) {
                    g.from = &info;
                    break;
                }
            }
            if (g.from == nullptr) continue;  // no font has it: the stand-in stays undrawn
            g.stand_in = static_cast<ImWchar>(kFirstEmojiStandIn + i);
            g.scale = stbtt_ScaleForMappingEmToPixels(g.from, size);
            stbtt_GetCodepointBitmapBox(g.from, static_cast<int>(g.codepoint), g.scale, g.scale, &g.x0, &g.y0, &g.x1,
                                        &g.y1);
            int advance = 0, bearing = 0;
            stbtt_GetCodepointHMetrics(g.from, static_cast<int>(g.codepoint), &advance, &bearing);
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
        stbtt_MakeCodepointBitmap(g.from, pixels + r->Y * tex_w + r->X, r->Width, r->Height, tex_w, g.scale, g.scale,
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
