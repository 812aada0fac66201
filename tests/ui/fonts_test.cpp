#include "ui/fonts.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "util/utf8.hpp"

namespace cvsb::ui {
namespace {

// A FontBook over its own atlas with the system's text faces. The lookup is
// the desktop's own font matching (the test set-up installs CJK, Hebrew,
// Thai and Devanagari fonts), counted; a test may swap it for one that knows
// no font at all.
class FontBookTest : public ::testing::Test {
protected:
    void make(bool no_fallbacks = false) {
        FontLookup system = system_font_lookup();
        FontLookup counted = [this, system, no_fallbacks](char32_t c, const platform::FontWish& w) {
            ++asked_;
            return no_fallbacks ? std::vector<platform::FontFace>{} : system(c, w);
        };
        auto made = FontBook::create(atlas_, platform::text_faces(), counted);
        ASSERT_TRUE(made.ok()) << made.error().chain_text();
        book_ = std::move(*made);
    }
    // Every character of `text` as drawn with `font` has a glyph of its own.
    ::testing::AssertionResult all_drawn(std::string_view text, ImFont* font) {
        const std::string shown = book_->shown(text, font);
        std::size_t i = 0;
        while (i < shown.size()) {
            const char32_t c = utf8::next(shown, i);
            if (!font->FindGlyphNoFallback(static_cast<ImWchar>(c))) {
                return ::testing::AssertionFailure() << "no glyph for U+" << std::hex << static_cast<unsigned>(c);
            }
        }
        return ::testing::AssertionSuccess();
    }
    bool in_atlas(std::string_view file_name) const {
        const auto files = book_->files_in_atlas();
        return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.filename() == file_name; });
    }

    ImFontAtlas atlas_;
    std::unique_ptr<FontBook> book_;
    int asked_ = 0;
};

TEST_F(FontBookTest, ScriptsNeverShownCostNothing) {
    make();
    EXPECT_EQ(asked_, 0);
    EXPECT_FALSE(book_->wants_rebuild());
    EXPECT_FALSE(in_atlas("wqy-microhei.ttc"));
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
    EXPECT_TRUE(in_atlas("wqy-microhei.ttc"));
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
    const char32_t first = utf8::next(shown, i);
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

}  // namespace
}  // namespace cvsb::ui
