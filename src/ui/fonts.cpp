#include "ui/fonts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <stb_truetype.h>

#include "log/logging.hpp"
#include "util/utf8.hpp"

namespace cvsb::ui {
namespace {

constexpr const char* kFontsTarget = "corvella_sonobridge::ui::fonts";

constexpr float kBodySize = 15.0f;
constexpr float kHeadingSize = 20.0f;
constexpr float kSmallSize = 12.5f;
constexpr float kMonoSize = 14.0f;

// Fallback candidates looked at per character: the first that draws it wins.
constexpr std::size_t kCandidates = 4;

enum FixedFace : std::size_t { kSans, kSansBold, kSansOblique, kMono, kMonoBold, kSymbols, kFixedFaces };

// The faces a style falls back on, in order, when its own file cannot be read;
// a text style with none left draws with ImGui's built-in font. The symbol face
// has no stand-in: its characters are then looked up one by one.
constexpr std::array<std::array<std::size_t, 3>, kFixedFaces> kStandIns = {{
    {kSans, kFixedFaces, kFixedFaces},
    {kSansBold, kSans, kFixedFaces},
    {kSansOblique, kSans, kFixedFaces},
    {kMono, kSans, kFixedFaces},
    {kMonoBold, kMono, kSans},
    {kSymbols, kFixedFaces, kFixedFaces},
}};
constexpr const char* kFaceNames[kFixedFaces] = {"sans", "sans bold", "sans oblique", "monospace",
                                                 "monospace bold", "symbols"};

struct SlotKind {
    TextStyle style;
    bool strong, italic;
    std::size_t face;
    float size;
};
// In atlas order: the first is the default font.
constexpr SlotKind kSlots[] = {
    {TextStyle::Body, false, false, kSans, kBodySize},
    {TextStyle::Body, true, false, kSansBold, kBodySize},
    {TextStyle::Heading, false, false, kSans, kHeadingSize},
    {TextStyle::Heading, true, false, kSansBold, kHeadingSize},
    {TextStyle::Small, false, false, kSans, kSmallSize},
    {TextStyle::Small, false, true, kSansOblique, kSmallSize},
    {TextStyle::Monospace, false, false, kMono, kMonoSize},
    {TextStyle::Monospace, true, false, kMonoBold, kMonoSize},
};

// Characters that only steer shaping or direction; this atlas draws neither.
bool invisible(char32_t c) {
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
}

bool is_space(char32_t c) { return c == 0x20 || c == 0xA0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200A); }

// Punctuation, arrows, mathematical and technical signs, shapes, dingbats and
// emoji: what the symbol face is for. Anything else is a letter (or a mark or
// digit) of a script, best drawn by a face made for that script: a symbol face
// that happens to hold a few CJK letters would mix its weight into a name.
bool is_symbol(char32_t c) {
    return (c >= 0x2000 && c <= 0x2BFF) || (c >= 0x2E00 && c <= 0x2E7F) || (c >= 0x1D000 && c <= 0x1D24F) ||
           (c >= 0x1F000 && c <= 0x1FBFF);
}

// A stand-in's picture, placed once the atlas is built.
struct CustomGlyph {
    int rect = -1;
    ImFont* font = nullptr;
    const FontBook::Face* face = nullptr;
    char32_t character = 0;
    ImWchar stand_in = 0;
    float scale = 0.0f;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // bitmap box around the baseline origin
};

// [a, b] pairs and the closing 0 of ImGui's glyph ranges, from sorted characters.
std::vector<ImWchar> ranges_of(const std::vector<char32_t>& sorted) {
    std::vector<ImWchar> out;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
        out.push_back(static_cast<ImWchar>(sorted[i]));
        out.push_back(static_cast<ImWchar>(sorted[j]));
        i = j + 1;
    }
    out.push_back(0);
    return out;
}

// ImFontAtlas::AddFont keeps a copy of the font data unless the atlas is to
// free it; neither suits a file mapped once for every style. This adds the
// font as AddFont does, without the copy: the atlas reads the data while it
// builds and never frees it.
ImFont* add_shared_font(ImFontAtlas& atlas, const ImFontConfig& cfg) {
    if (!cfg.MergeMode) atlas.Fonts.push_back(IM_NEW(ImFont));
    atlas.ConfigData.push_back(cfg);
    ImFontConfig& added = atlas.ConfigData.back();
    added.DstFont = atlas.Fonts.back();
    added.FontDataOwnedByAtlas = false;
    if (added.DstFont->EllipsisChar == static_cast<ImWchar>(-1)) added.DstFont->EllipsisChar = cfg.EllipsisChar;
    atlas.TexReady = false;
    atlas.ClearTexData();
    return added.DstFont;
}

}  // namespace

struct FontBook::Face {
    platform::FontFace ref;
    platform::MappedFile file;
    stbtt_fontinfo info{};
    bool built_in = false;  // ImGui's own font (printable Latin-1), no file
    bool fallback = false;  // found for characters the text and symbol faces lack

    bool has(char32_t c) const {
        if (built_in) return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF);
        return stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0;
    }
    // Has a glyph with an outline to draw (a space needs none).
    bool draws(char32_t c) const {
        if (built_in) return has(c);
        const int glyph = stbtt_FindGlyphIndex(&info, static_cast<int>(c));
        return glyph != 0 && (is_space(c) || !stbtt_IsGlyphEmpty(&info, glyph));
    }
};

struct FontBook::Slot {
    SlotKind kind;
    ImFont* font = nullptr;
    std::unordered_set<char32_t> wanted;   // in the atlas
    std::unordered_set<char32_t> pending;  // for the next rebuild
    std::unordered_set<char32_t> missing;  // no font draws it
    std::unordered_map<char32_t, const Face*> source;

    platform::FontWish wish() const {
        return {kind.style == TextStyle::Monospace, kind.strong, kind.italic};
    }
};

namespace {

Result<std::unique_ptr<FontBook::Face>> open_face(const platform::FontFace& ref) {
    auto file = platform::MappedFile::open(ref.file);
    if (!file) return std::move(file).error().context("read font " + ref.file.string());
    auto face = std::make_unique<FontBook::Face>();
    face->ref = ref;
    face->file = std::move(*file);
    const unsigned char* data = face->file.bytes().data();
    const int offset = stbtt_GetFontOffsetForIndex(data, ref.index);
    if (offset < 0 || !stbtt_InitFont(&face->info, data, offset)) {
        return Error("read font " + ref.file.string() + ": not a font this window can draw");
    }
    return face;
}

// The height of a face's capitals in font units (its "H"); 0 without Latin capitals.
int cap_height(const stbtt_fontinfo& info) {
    const int glyph = stbtt_FindGlyphIndex(&info, 'H');
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (glyph == 0 || !stbtt_GetGlyphBox(&info, glyph, &x0, &y0, &x1, &y1)) return 0;
    return std::max(0, y1);
}

float units_per_em(const stbtt_fontinfo& info) { return 1.0f / stbtt_ScaleForMappingEmToPixels(&info, 1.0f); }

// Pixels per font unit at which `face` stands beside `own` drawn at `px`
// (ImGui's size: own's line, ascent to descent, fits it): its capitals as tall
// as own's, so its other letters keep the proportion their designer gave them
// to capitals; a face without Latin capitals takes own's em. Odd metrics move it
// at most half way from that em.
float matched_scale(const stbtt_fontinfo& own, const stbtt_fontinfo& face, float px) {
    const float own_scale = stbtt_ScaleForPixelHeight(&own, px);
    const float same_em = own_scale * units_per_em(own) / units_per_em(face);
    const int own_cap = cap_height(own), cap = cap_height(face);
    if (own_cap <= 0 || cap <= 0) return same_em;
    const float same_caps = own_scale * static_cast<float>(own_cap) / static_cast<float>(cap);
    return std::clamp(same_caps, same_em * 2.0f / 3.0f, same_em * 1.5f);
}

}  // namespace

FontLookup system_font_lookup() {
    return [](char32_t c, const platform::FontWish& wish) { return platform::fonts_with_char(c, wish, kCandidates); };
}

FontBook::FontBook(ImFontAtlas& atlas, FontLookup lookup) : atlas_(atlas), lookup_(std::move(lookup)) {}

FontBook::~FontBook() = default;

Result<std::unique_ptr<FontBook>> FontBook::create(ImFontAtlas& atlas, const platform::TextFaces& faces,
                                                   FontLookup lookup, float scale) {
    std::unique_ptr<FontBook> book(new FontBook(atlas, std::move(lookup)));
    book->scale_ = scale > 0.0f ? scale : 1.0f;
    std::vector<std::string> errors(kFixedFaces);
    for (const platform::FontFace* ref :
         {&faces.sans, &faces.sans_bold, &faces.sans_oblique, &faces.mono, &faces.mono_bold, &faces.symbols}) {
        auto face = open_face(*ref);
        if (!face) errors[book->faces_.size()] = face.error().chain_text();
        book->faces_.push_back(face ? std::move(*face) : nullptr);
    }
    book->fixed_faces_ = book->faces_.size();
    // A face that cannot be read (a stripped or damaged system) leaves the
    // window working: the style takes its stand-in, and without any text face
    // ImGui's built-in font.
    for (std::size_t k = 0; k < kFixedFaces; ++k) {
        std::optional<std::size_t> use;
        for (std::size_t candidate : kStandIns[k]) {
            if (candidate < kFixedFaces && book->faces_[candidate]) {
                use = candidate;
                break;
            }
        }
        if (!use && k != kSymbols) {
            if (book->built_in_ == SIZE_MAX) {
                auto built_in = std::make_unique<Face>();
                built_in->built_in = true;
                book->built_in_ = book->faces_.size();
                book->faces_.push_back(std::move(built_in));
            }
            use = book->built_in_;
        }
        book->own_[k] = use;
        if (errors[k].empty()) continue;
        const std::string instead = !use                        ? std::string("the fonts found per character")
                                    : book->faces_[*use]->built_in ? std::string("the built-in font")
                                                                  : book->faces_[*use]->ref.file.filename().string();
        logging::warn(kFontsTarget, "window font missing — drawing with a stand-in",
                      {logging::text("face", kFaceNames[k]), logging::display("error", errors[k]),
                       logging::text("instead", instead)});
    }
    for (const SlotKind& kind : kSlots) {
        auto slot = std::make_unique<Slot>();
        slot->kind = kind;
        for (char32_t c = 0x20; c <= 0x7E; ++c) slot->wanted.insert(c);
        slot->wanted.insert(0x2026);  // the ellipsis of cut texts
        book->slots_.push_back(std::move(slot));
    }
    // Only the few fonts the window uses, and a texture no taller than it must be.
    atlas.Flags |= ImFontAtlasFlags_NoMouseCursors | ImFontAtlasFlags_NoPowerOfTwoHeight;
    book->rebuild();
    return book;
}

ImFont* FontBook::pick(TextStyle style, bool strong, bool italic) const {
    // Headings and monospace come strong or plain, small text plain or italic.
    if (style != TextStyle::Small) italic = false;
    if (style == TextStyle::Small) strong = false;
    for (const auto& slot : slots_) {
        if (slot->kind.style == style && slot->kind.strong == strong && slot->kind.italic == italic) return slot->font;
    }
    return slots_.front()->font;
}

ImWchar FontBook::stand_in(char32_t c) {
    if (auto it = stand_ins_.find(c); it != stand_ins_.end()) return it->second;
    if (stood_for_.size() > kLastStandIn - kFirstStandIn) return 0xFFFD;
    const auto w = static_cast<ImWchar>(kFirstStandIn + stood_for_.size());
    stood_for_.push_back(c);
    stand_ins_.emplace(c, w);
    return w;
}

std::string FontBook::shown(std::string_view text, const ImFont* font) {
    Slot* slot = nullptr;
    for (const auto& s : slots_) {
        if (s->font == font) slot = s.get();
    }
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = util::utf8::next(text, i);
        if (invisible(c)) continue;
        const ImWchar w = c > 0xFFFF ? stand_in(c) : static_cast<ImWchar>(c);
        if (slot && w >= 0x20 && !slot->font->FindGlyphNoFallback(w) && !slot->wanted.contains(w) &&
            !slot->missing.contains(w)) {
            slot->pending.insert(w);
        }
        util::utf8::append(out, w);
    }
    return out;
}

std::string FontBook::original(std::string_view shown) const {
    std::string out;
    out.reserve(shown.size());
    std::size_t i = 0;
    while (i < shown.size()) {
        const char32_t c = util::utf8::next(shown, i);
        if (c >= kFirstStandIn && c < kFirstStandIn + stood_for_.size()) {
            util::utf8::append(out, stood_for_[c - kFirstStandIn]);
        } else {
            util::utf8::append(out, c);
        }
    }
    return out;
}

bool FontBook::wants_rebuild() const {
    return scale_changed_ ||
           std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return !s->pending.empty(); });
}

void FontBook::set_scale(float scale) {
    if (scale <= 0.0f || scale == scale_) return;
    scale_ = scale;
    scale_changed_ = true;
}

bool FontBook::update() {
    if (!wants_rebuild()) return false;
    for (auto& slot : slots_) {
        slot->wanted.insert(slot->pending.begin(), slot->pending.end());
        slot->pending.clear();
    }
    scale_changed_ = false;
    rebuild();
    std::vector<std::string> files;
    for (const auto& f : files_in_atlas()) files.push_back(f.filename().string());
    logging::debug(kFontsTarget, "font atlas rebuilt",
                   {logging::num("glyphs", glyph_count()), logging::num("width", atlas_.TexWidth),
                    logging::num("height", atlas_.TexHeight),
                    logging::structural("files", logging::structural_text_list(files))});
    return true;
}

const FontBook::Face* FontBook::load(const platform::FontFace& ref) {
    for (const auto& f : faces_) {
        if (f && !f->built_in && f->ref == ref) return f.get();
    }
    const std::string key = fmt::format("{}#{}", ref.file.string(), ref.index);
    if (unreadable_.contains(key)) return nullptr;
    auto face = open_face(ref);
    if (!face) {
        logging::debug(kFontsTarget, "font file skipped", {logging::display("error", face.error().chain_text())});
        unreadable_.insert(key);
        return nullptr;
    }
    (*face)->fallback = true;
    faces_.push_back(std::move(*face));
    return faces_.back().get();
}

const FontBook::Face* FontBook::own_face(const Slot& slot) const { return faces_[*own_[slot.kind.face]].get(); }

const FontBook::Face* FontBook::source_for(Slot& slot, char32_t c) {
    if (auto it = slot.source.find(c); it != slot.source.end()) return it->second;
    const char32_t real =
        c >= kFirstStandIn && c < kFirstStandIn + stood_for_.size() ? stood_for_[c - kFirstStandIn] : c;
    const Face* found = nullptr;
    const Face* symbols = own_[kSymbols] ? faces_[*own_[kSymbols]].get() : nullptr;
    const bool symbol = is_symbol(real);
    // A fallback already taken (not the symbols, not the built-in font).
    auto taken = [&] {
        for (std::size_t k = fixed_faces_; k < faces_.size(); ++k) {
            if (k != built_in_ && faces_[k]->draws(real)) return static_cast<const Face*>(faces_[k].get());
        }
        return static_cast<const Face*>(nullptr);
    };
    // The style's own face; for a symbol the symbol face, then a fallback
    // already taken, then the desktop's pick; for a letter a fallback already
    // taken, the desktop's pick (a face of its script), and the symbol face last.
    const Face* own = own_face(slot);
    if (own->has(real)) found = own;
    if (!found && symbol && symbols && symbols->draws(real)) found = symbols;
    if (!found) found = taken();
    if (!found && lookup_) {
        for (const platform::FontFace& ref : lookup_(real, slot.wish())) {
            const Face* face = load(ref);
            if (face && face != symbols && face->draws(real)) {
                found = face;
                break;
            }
        }
    }
    if (!found && !symbol && symbols && symbols->draws(real)) found = symbols;
    slot.source.emplace(c, found);
    return found;
}

// ImGui fits each face's line, ascent to descent, into the size it is given,
// and line heights differ from font to font far more than letters do (a CJK
// face's line may be a quarter taller than a Latin one's): a fallback face is
// given the size at which its letters match the style's own (matched_scale).
// The text and symbol faces keep the style's size.
float FontBook::size_in(const Slot& slot, const Face& face) const {
    const float px = slot.kind.size * scale_;
    const Face* own = own_face(slot);
    if (!face.fallback || own->built_in) return px;
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&face.info, &ascent, &descent, &gap);
    return matched_scale(own->info, face.info, px) * static_cast<float>(ascent - descent);
}

// Pixels per font unit for a stand-in's picture: a fallback face's as its other
// glyphs in the style; the text and symbol faces' at the style's size as em.
float FontBook::stand_in_scale(const Slot& slot, const Face& face) const {
    const float px = slot.kind.size * scale_;
    const Face* own = own_face(slot);
    if (face.fallback && !own->built_in) return matched_scale(own->info, face.info, px);
    return stbtt_ScaleForMappingEmToPixels(&face.info, px);
}

// A style's characters sorted by the face that gives each: those it draws
// under their own code point, and the stand-ins painted as glyphs of their own.
struct FontBook::SlotChars {
    std::vector<std::vector<char32_t>> plain, stood;  // by face index
};

// What a rebuild collects before the atlas builds: the glyph ranges ImGui reads
// while it builds, and the stand-ins to paint once it has.
struct FontBook::Build {
    std::vector<std::vector<ImWchar>> ranges;
    std::vector<CustomGlyph> customs;
};

void FontBook::rebuild() {
    atlas_.Clear();
    Build build;
    build.ranges.reserve(slots_.size() * 4);
    for (auto& slot : slots_) {
        const SlotChars chars = chars_by_face(*slot);
        add_fonts(*slot, chars, build);
        add_stand_ins(*slot, chars, build);
    }
    atlas_.Build();
    paint_stand_ins(build);
    give_up_unbuilt();
}

// Every character's face first (that may take new fallback faces), then per
// face, in face order, the characters it gives this style. A character no face
// has is given up.
FontBook::SlotChars FontBook::chars_by_face(Slot& slot) {
    std::vector<char32_t> chars(slot.wanted.begin(), slot.wanted.end());
    std::sort(chars.begin(), chars.end());
    std::vector<const Face*> sources;
    for (char32_t c : chars) sources.push_back(source_for(slot, c));
    SlotChars out;
    out.plain.resize(faces_.size());
    out.stood.resize(faces_.size());
    for (std::size_t n = 0; n < chars.size(); ++n) {
        const char32_t c = chars[n];
        const Face* face = sources[n];
        if (!face) {
            slot.wanted.erase(c);
            slot.missing.insert(c);
            continue;
        }
        const auto k = static_cast<std::size_t>(
            std::find_if(faces_.begin(), faces_.end(), [&](const auto& f) { return f.get() == face; }) -
            faces_.begin());
        const bool is_stand_in = c >= kFirstStandIn && c < kFirstStandIn + stood_for_.size();
        (is_stand_in ? out.stood : out.plain)[k].push_back(c);
    }
    return out;
}

// The style's font: its own face first (the font ImGui draws the style with),
// then every other face that gives it characters, merged in.
void FontBook::add_fonts(Slot& slot, const SlotChars& chars, Build& build) {
    const std::size_t own = *own_[slot.kind.face];
    auto add = [&](std::size_t k, bool merge) {
        const Face& face = *faces_[k];
        build.ranges.push_back(ranges_of(chars.plain[k]));
        ImFontConfig cfg;
        cfg.SizePixels = size_in(slot, face);
        cfg.GlyphRanges = build.ranges.back().data();
        cfg.MergeMode = merge;
        ImFont* font = nullptr;
        if (face.built_in) {
            font = atlas_.AddFontDefault(&cfg);
        } else {
            cfg.FontData = const_cast<unsigned char*>(face.file.bytes().data());
            cfg.FontDataSize = static_cast<int>(face.file.bytes().size());
            cfg.FontNo = face.ref.index;
            cfg.OversampleH = 2;
            cfg.OversampleV = 1;
            font = add_shared_font(atlas_, cfg);
        }
        if (!merge) slot.font = font;
    };
    add(own, false);
    for (std::size_t k = 0; k < faces_.size(); ++k) {
        if (k != own && !chars.plain[k].empty()) add(k, true);
    }
}

// A box in the atlas for each stand-in, sized and placed from its face's metrics.
void FontBook::add_stand_ins(Slot& slot, const SlotChars& chars, Build& build) {
    for (std::size_t k = 0; k < faces_.size(); ++k) {
        for (char32_t c : chars.stood[k]) {
            CustomGlyph g;
            g.font = slot.font;
            g.face = faces_[k].get();
            g.stand_in = static_cast<ImWchar>(c);
            g.character = stood_for_[c - kFirstStandIn];
            g.scale = stand_in_scale(slot, *g.face);
            stbtt_GetCodepointBitmapBox(&g.face->info, static_cast<int>(g.character), g.scale, g.scale, &g.x0, &g.y0,
                                        &g.x1, &g.y1);
            int advance = 0, bearing = 0;
            stbtt_GetCodepointHMetrics(&g.face->info, static_cast<int>(g.character), &advance, &bearing);
            g.rect = atlas_.AddCustomRectFontGlyph(g.font, g.stand_in, std::max(1, g.x1 - g.x0),
                                                   std::max(1, g.y1 - g.y0),
                                                   std::round(static_cast<float>(advance) * g.scale),
                                                   ImVec2(static_cast<float>(g.x0), 0.0f));
            build.customs.push_back(g);
        }
    }
}

// The stand-ins' pictures, painted into the built atlas and sat on the text's
// baseline, as the font's own glyphs are.
void FontBook::paint_stand_ins(const Build& build) {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas_.GetTexDataAsAlpha8(&pixels, &width, &height);
    for (const CustomGlyph& g : build.customs) {
        const ImFontAtlasCustomRect* r = atlas_.GetCustomRectByIndex(g.rect);
        stbtt_MakeCodepointBitmap(&g.face->info, pixels + r->Y * width + r->X, r->Width, r->Height, width, g.scale,
                                  g.scale, static_cast<int>(g.character));
        if (auto* glyph = const_cast<ImFontGlyph*>(g.font->FindGlyphNoFallback(g.stand_in))) {
            const float top = std::round(g.font->Ascent) + static_cast<float>(g.y0);
            glyph->Y0 += top;
            glyph->Y1 += top;
        }
    }
}

// A character a face claims but the build left out is given up too.
void FontBook::give_up_unbuilt() {
    for (auto& slot : slots_) {
        for (auto it = slot->wanted.begin(); it != slot->wanted.end();) {
            if (slot->font->FindGlyphNoFallback(static_cast<ImWchar>(*it))) {
                ++it;
            } else {
                slot->missing.insert(*it);
                it = slot->wanted.erase(it);
            }
        }
    }
}

std::size_t FontBook::glyph_count() const {
    std::size_t n = 0;
    for (const auto& slot : slots_) n += static_cast<std::size_t>(slot->font->Glyphs.Size);
    return n;
}

std::vector<std::filesystem::path> FontBook::files_in_atlas() const {
    std::vector<std::filesystem::path> files;
    for (const auto& slot : slots_) {
        for (const auto& [c, face] : slot->source) {
            if (face && !face->built_in && slot->wanted.contains(c) &&
                std::find(files.begin(), files.end(), face->ref.file) == files.end()) {
                files.push_back(face->ref.file);
            }
        }
        const Face* own = own_face(*slot);
        if (!own->built_in && std::find(files.begin(), files.end(), own->ref.file) == files.end()) {
            files.push_back(own->ref.file);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace cvsb::ui
