#include "ui/fonts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_truetype.h>

#include "log/logging.hpp"
#include "util/utf8.hpp"

namespace cvsb::ui {
namespace {

// A FontBook over its own atlas with the system's text faces. The lookup is
// the desktop's own font matching (the test set-up installs CJK, Hebrew,
// Thai and Devanagari fonts), counted; a test may swap it for one that knows
// no font at all.
class FontBookTest : public ::testing::Test {
protected:
    void make(bool no_fallbacks = false, const platform::TextFaces& faces = platform::text_faces()) {
        FontLookup system = system_font_lookup();
        FontLookup counted = [this, system, no_fallbacks](char32_t c, const platform::FontWish& w) {
            ++asked_;
            return no_fallbacks ? std::vector<platform::FontFace>{} : system(c, w);
        };
        auto made = FontBook::create(atlas_, faces, counted);
        ASSERT_TRUE(made.ok()) << made.error().chain_text();
        book_ = std::move(*made);
    }
    // Every character of `text` as drawn with `font` has a glyph of its own.
    ::testing::AssertionResult all_drawn(std::string_view text, ImFont* font) {
        const std::string shown = book_->shown(text, font);
        std::size_t i = 0;
        while (i < shown.size()) {
            const char32_t c = util::utf8::next(shown, i);
            if (!font->FindGlyphNoFallback(static_cast<ImWchar>(c))) {
                return ::testing::AssertionFailure() << "no glyph for U+" << std::hex << static_cast<unsigned>(c);
            }
        }
        return ::testing::AssertionSuccess();
    }
    bool in_atlas(const std::filesystem::path& file) const {
        const auto files = book_->files_in_atlas();
        return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.filename() == file.filename(); });
    }
    // The atlas holds a face found for the characters (none of the text faces,
    // not the symbol face) that has a glyph for every character of `text`:
    // whichever installed font that is.
    ::testing::AssertionResult script_face_in_atlas(std::string_view text) const {
        const platform::TextFaces fixed = platform::text_faces();
        std::string seen;
        for (const auto& file : book_->files_in_atlas()) {
            bool is_fixed = false;
            for (const platform::FontFace* f : {&fixed.sans, &fixed.sans_bold, &fixed.sans_oblique, &fixed.mono,
                                                &fixed.mono_bold, &fixed.symbols}) {
                is_fixed = is_fixed || f->file.filename() == file.filename();
            }
            if (!is_fixed && file_has_all(file, text)) return ::testing::AssertionSuccess();
            seen += " " + file.filename().string();
        }
        return ::testing::AssertionFailure() << "no face of the atlas has every letter of \"" << text << "\":" << seen;
    }
    // Some face of the font file has a glyph for every character of `text`.
    static bool file_has_all(const std::filesystem::path& file, std::string_view text) {
        auto mapped = platform::MappedFile::open(file);
        if (!mapped) return false;
        const unsigned char* data = mapped->bytes().data();
        const int faces = std::max(1, stbtt_GetNumberOfFonts(data));
        for (int index = 0; index < faces; ++index) {
            stbtt_fontinfo info{};
            const int offset = stbtt_GetFontOffsetForIndex(data, index);
            if (offset < 0 || !stbtt_InitFont(&info, data, offset)) continue;
            bool all = true;
            std::size_t i = 0;
            while (all && i < text.size()) {
                const char32_t c = util::utf8::next(text, i);
                all = c == U' ' || stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0;
            }
            if (all) return true;
        }
        return false;
    }

    ImFontAtlas atlas_;
    std::unique_ptr<FontBook> book_;
    int asked_ = 0;
};

TEST_F(FontBookTest, ScriptsNeverShownCostNothing) {
    make();
    EXPECT_EQ(asked_, 0);
    EXPECT_FALSE(book_->wants_rebuild());
    // Only the text faces: no font was looked up, none taken for a script.
    const platform::TextFaces fixed = platform::text_faces();
    for (const auto& file : book_->files_in_atlas()) {
        EXPECT_TRUE(file == fixed.sans.file || file == fixed.sans_bold.file || file == fixed.mono.file ||
                    file == fixed.mono_bold.file || file == fixed.sans_oblique.file)
            << file;
    }
    // The first atlas holds printable ASCII and the ellipsis, in a small texture.
    EXPECT_TRUE(all_drawn("Corvella Sonobridge 0.9.9 …", book_->body()));
    EXPECT_LE(atlas_.TexWidth * atlas_.TexHeight, 512 * 512);
}

// A name in any script comes in its own letters once the atlas has caught up;
// the frame that first showed it asked for the rebuild.
TEST_F(FontBookTest, NamesInEveryScriptGetTheirGlyphs) {
    make();
    struct Case {
        const char* script;
        const char* text;
    };
    const Case cases[] = {{"Japanese", "マイク 日本語"}, {"Chinese", "麦克风"},         {"Hebrew", "מיקרופון"},
                          {"Arabic", "ميكروفون"},       {"Thai", "ไมโครโฟน"},          {"Devanagari", "माइक्रोफ़ोन"},
                          {"Greek", "Μικρόφωνο"},       {"Cyrillic", "Микрофон"},       {"emoji", "Mic 🎤🎧"}};
    for (const Case& c : cases) {
        for (ImFont* font : {book_->body(), book_->pick(TextStyle::Body, true, false),
                             book_->pick(TextStyle::Monospace, false, false)}) {
            book_->shown(c.text, font);
        }
    }
    EXPECT_TRUE(book_->wants_rebuild());
    EXPECT_TRUE(book_->update());
    EXPECT_FALSE(book_->wants_rebuild());
    for (const Case& c : cases) {
        EXPECT_TRUE(all_drawn(c.text, book_->body())) << c.script;
        EXPECT_TRUE(all_drawn(c.text, book_->pick(TextStyle::Body, true, false))) << c.script;
        EXPECT_TRUE(all_drawn(c.text, book_->pick(TextStyle::Monospace, false, false))) << c.script;
    }
    EXPECT_TRUE(script_face_in_atlas("マイク 日本語"));
    // Nothing new was drawn: nothing more to build.
    EXPECT_FALSE(book_->update());
}

// Characters above U+FFFF are drawn at private-use stand-ins; what the user
// edits comes back with the real characters. Invisible format characters are
// not drawn at all.
TEST_F(FontBookTest, WideCharactersStandInAndComeBack) {
    make();
    ImFont* body = book_->body();
    const std::string shown = book_->shown("📋 Copy 🎤", body);
    std::size_t i = 0;
    const char32_t first = util::utf8::next(shown, i);
    EXPECT_GE(first, kFirstStandIn);
    EXPECT_LE(first, kLastStandIn);
    EXPECT_EQ(book_->original(shown), "📋 Copy 🎤");
    EXPECT_EQ(book_->shown("📋", body), book_->shown("📋", book_->pick(TextStyle::Heading, true, false)));
    EXPECT_EQ(book_->original(book_->shown("🗑\uFE0F Delete\u200D", body)), "🗑 Delete");
    EXPECT_EQ(book_->shown("✅ ❌ ⚠ ♻ ✖ ⏻ ● — ≤", body), "✅ ❌ ⚠ ♻ ✖ ⏻ ● — ≤");
    book_->update();  // new fonts: pointers taken before are stale
    EXPECT_TRUE(all_drawn("📋 Copy 🎤 ✅ ⏻", book_->body()));
}

// A character no installed font has is given up once: the atlas is not rebuilt
// for it again and the window does not wait for it frame after frame.
TEST_F(FontBookTest, CharacterNoFontHasIsGivenUpOnce) {
    make(true);
    book_->shown("日", book_->body());
    EXPECT_TRUE(book_->update());
    EXPECT_EQ(asked_, 1);
    book_->shown("日", book_->body());
    EXPECT_FALSE(book_->wants_rebuild());
    EXPECT_FALSE(book_->update());
    EXPECT_EQ(asked_, 1);
}

// Letters of a script come from a face of that script, also where the symbol
// face has them (Symbola holds a few CJK letters in its own weight): only
// symbols take the symbol face first, and a letter takes it only when no other
// face has it.
TEST_F(FontBookTest, LettersComeFromAFaceOfTheirScriptNotFromTheSymbols) {
    const std::filesystem::path symbols = platform::text_faces().symbols.file;
    ASSERT_TRUE(file_has_all(symbols, "の中")) << symbols << " no longer holds the letters this test is about";
    make();
    ImFont* bold = book_->pick(TextStyle::Body, true, false);
    book_->shown("の中 マイク", book_->body());
    book_->shown("の中", bold);
    book_->update();
    EXPECT_TRUE(all_drawn("の中 マイク", book_->body()));
    EXPECT_TRUE(all_drawn("の中", book_->pick(TextStyle::Body, true, false)));
    EXPECT_TRUE(script_face_in_atlas("の中 マイク"));
    EXPECT_FALSE(in_atlas(symbols));
    book_->shown("⏻", book_->body());  // a symbol the text face lacks
    book_->update();
    EXPECT_TRUE(in_atlas(symbols));

    atlas_.Clear();
    make(true);  // no face of the script installed: the symbol face still draws it
    book_->shown("の", book_->body());
    book_->update();
    EXPECT_TRUE(all_drawn("の", book_->body()));
    EXPECT_TRUE(in_atlas(symbols));
}

// A text face that cannot be read does not keep the window from opening: its
// styles draw with a stand-in, and without any text face with ImGui's built-in
// font; each missing face is named at WARN.
TEST_F(FontBookTest, MissingFacesTakeStandInsAndAreNamed) {
    const platform::TextFaces system = platform::text_faces();
    const std::filesystem::path gone = "/nonexistent/fonts";
    struct Case {
        const char* name;
        platform::TextFaces faces;
        std::string bold_file;  // the file the bold body style draws from; "" = built-in
        std::string mono_file;
        std::vector<std::string> warnings;
    };
    platform::TextFaces no_bold = system;
    no_bold.sans_bold = {gone / "segoeuib.ttf", 0};
    no_bold.mono_bold = {gone / "consolab.ttf", 0};
    platform::TextFaces no_text = system;
    for (platform::FontFace* f : {&no_text.sans, &no_text.sans_bold, &no_text.sans_oblique, &no_text.mono,
                                  &no_text.mono_bold, &no_text.symbols}) {
        *f = {gone / f->file.filename(), 0};
    }
    const std::string sans = system.sans.file.filename().string();
    const std::string mono = system.mono.file.filename().string();
    const Case cases[] = {
        {"bold faces missing", no_bold, sans, mono,
         {"face=\"sans bold\" error=read font " + (gone / "segoeuib.ttf").string(), "instead=\"" + sans + "\"",
          "face=\"monospace bold\"", "instead=\"" + mono + "\""}},
        {"no font file at all", no_text, "", "",
         {"window font missing — drawing with a stand-in face=\"sans\"", "instead=\"the built-in font\"",
          "face=\"symbols\"", "instead=\"the fonts found per character\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        atlas_.Clear();
        logging::start_capture();
        make(true, c.faces);
        const std::string log = logging::end_capture();
        for (const std::string& w : c.warnings) EXPECT_NE(log.find(w), std::string::npos) << w << " in:\n" << log;
        EXPECT_TRUE(all_drawn("Corvella Sonobridge 0.9.9", book_->body()));
        EXPECT_TRUE(all_drawn("CH", book_->pick(TextStyle::Body, true, false)));
        EXPECT_TRUE(all_drawn("0123", book_->pick(TextStyle::Monospace, true, false)));
        const auto files = book_->files_in_atlas();
        auto has = [&](const std::string& f) {
            return std::any_of(files.begin(), files.end(), [&](const auto& p) { return p.filename() == f; });
        };
        if (!c.bold_file.empty()) {
            EXPECT_TRUE(has(c.bold_file));
            EXPECT_TRUE(has(c.mono_file));
            EXPECT_FALSE(has("segoeuib.ttf"));
        } else {
            EXPECT_TRUE(files.empty());
            EXPECT_NE(std::string(atlas_.ConfigData[0].Name).find("ProggyClean"), std::string::npos);
        }
    }
}

// Every style shares the mapped font files: the atlas holds no copy of them.
TEST_F(FontBookTest, AtlasOwnsNoCopyOfTheFontFiles) {
    make();
    book_->shown("日本語 ✅", book_->body());
    book_->update();
    ASSERT_FALSE(atlas_.ConfigData.empty());
    std::vector<const void*> data;
    for (const ImFontConfig& cfg : atlas_.ConfigData) {
        EXPECT_FALSE(cfg.FontDataOwnedByAtlas);
        if (std::find(data.begin(), data.end(), cfg.FontData) == data.end()) data.push_back(cfg.FontData);
    }
    // Five text faces, the symbols and one CJK face, whatever the styles.
    EXPECT_EQ(data.size(), 7u);
}

// The height in pixels of `c`'s glyph as `font` draws it from the atlas.
float glyph_height(const ImFont* font, char32_t c) {
    const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
    return glyph ? glyph->Y1 - glyph->Y0 : 0.0f;
}

// A copy in `dir` of the file of `face` whose line (the hhea ascender and
// descender, which ImGui fits into a font's size) is `factor` times as tall:
// the same letters in a font of a taller line, as some CJK families are made.
std::filesystem::path with_taller_line(const platform::FontFace& face, const std::filesystem::path& dir,
                                       float factor) {
    std::ifstream in(face.file, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto be16 = [&](std::size_t at) { return static_cast<unsigned>(bytes.at(at) << 8 | bytes.at(at + 1)); };
    auto be32 = [&](std::size_t at) { return be16(at) << 16 | be16(at + 2); };
    auto scale16 = [&](std::size_t at) {
        const auto value = static_cast<std::int16_t>(be16(at));
        const auto scaled = static_cast<std::int16_t>(std::lround(value * factor));
        bytes.at(at) = static_cast<unsigned char>(static_cast<std::uint16_t>(scaled) >> 8);
        bytes.at(at + 1) = static_cast<unsigned char>(static_cast<std::uint16_t>(scaled) & 0xFF);
    };
    const int offset = stbtt_GetFontOffsetForIndex(bytes.data(), face.index);
    EXPECT_GE(offset, 0);
    const auto tables = static_cast<std::size_t>(offset) + 12;
    for (std::size_t i = 0; i < be16(static_cast<std::size_t>(offset) + 4); ++i) {
        const std::size_t record = tables + 16 * i;
        if (std::string(bytes.begin() + static_cast<long>(record), bytes.begin() + static_cast<long>(record) + 4) == "hhea") {
            const std::size_t hhea = be32(record + 8);
            scale16(hhea + 4);  // ascender
            scale16(hhea + 6);  // descender
        }
    }
    const std::filesystem::path out = dir / ("taller-" + face.file.filename().string());
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    return out;
}

// A fallback face's letters are drawn at the text's own size, whatever the
// face's line: its ideographs stand a little taller than the capitals beside
// them, as they do in print, never shorter. ImGui fits a face's whole line into
// the size it is given, so a CJK face with a tall line came out visibly small
// beside Latin and Cyrillic text: here the system's CJK face and a copy with a
// line a quarter taller draw the same ideographs at every style and scale.
TEST_F(FontBookTest, FallbackLettersMatchTheTextSize) {
    const std::vector<platform::FontFace> found = system_font_lookup()(U'測', {});
    if (found.empty()) GTEST_SKIP() << "no installed font has CJK ideographs";
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "cvsb-fonts-taller";
    std::filesystem::create_directories(dir);
    const platform::FontFace taller{with_taller_line(found.front(), dir, 1.25f), found.front().index};

    struct Style {
        TextStyle style;
        bool strong;
    };
    const Style styles[] = {{TextStyle::Body, false}, {TextStyle::Heading, true}, {TextStyle::Small, false},
                            {TextStyle::Monospace, false}};
    for (const float scale : {1.0f, 1.5f}) {
        std::vector<float> heights;  // the ideograph's, per face and style
        for (const platform::FontFace& cjk : {found.front(), taller}) {
            SCOPED_TRACE(cjk.file.string() + " at scale " + std::to_string(scale));
            ImFontAtlas atlas;
            FontLookup only = [&](char32_t, const platform::FontWish&) { return std::vector{cjk}; };
            auto made = FontBook::create(atlas, platform::text_faces(), only, scale);
            ASSERT_TRUE(made.ok()) << made.error().chain_text();
            FontBook& book = **made;
            for (const Style& s : styles) book.shown("測定マイク Д", book.pick(s.style, s.strong, false));
            book.update();
            for (const Style& s : styles) {
                const ImFont* font = book.pick(s.style, s.strong, false);
                const float cap = glyph_height(font, U'H');
                const float ideograph = glyph_height(font, U'測');
                ASSERT_GT(cap, 0.0f);
                EXPECT_GE(ideograph, cap) << "style " << static_cast<int>(s.style);
                EXPECT_LE(ideograph, cap * 1.5f) << "style " << static_cast<int>(s.style);
                heights.push_back(ideograph);
            }
        }
        const std::size_t n = std::size(styles);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(heights[i], heights[n + i], 1.0f) << "style " << i << " at scale " << scale;
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cvsb::ui
