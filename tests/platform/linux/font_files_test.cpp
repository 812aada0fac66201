#include "platform/font_files.hpp"

#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <stb_truetype.h>

#include "platform/fs.hpp"

namespace cvsb::platform {
namespace {

// What the face's file itself holds (not what fontconfig matches).
struct FaceFacts {
    bool has_char = false;
    bool fixed_pitch = false;  // narrow and wide letters, digits and dots advance alike
    int weight = 0;
};
FaceFacts facts(const FontFace& face, char32_t c) {
    FaceFacts out;
    int count = 0;
    FcPattern* p = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(face.file.c_str()), face.index, nullptr, &count);
    if (!p) return out;
    FcCharSet* chars = nullptr;
    out.has_char = FcPatternGetCharSet(p, FC_CHARSET, 0, &chars) == FcResultMatch &&
                   FcCharSetHasChar(chars, static_cast<FcChar32>(c));
    FcPatternGetInteger(p, FC_WEIGHT, 0, &out.weight);
    FcPatternDestroy(p);
    auto mapped = MappedFile::open(face.file);
    if (!mapped) return out;
    const unsigned char* data = mapped->bytes().data();
    stbtt_fontinfo info{};
    const int offset = stbtt_GetFontOffsetForIndex(data, face.index);
    if (offset < 0 || !stbtt_InitFont(&info, data, offset)) return out;
    int first = -1;
    out.fixed_pitch = true;
    for (const char glyph : std::string_view("iMW0.l")) {
        int advance = 0;
        int bearing = 0;
        stbtt_GetCodepointHMetrics(&info, glyph, &advance, &bearing);
        if (first < 0) first = advance;
        out.fixed_pitch = out.fixed_pitch && advance > 0 && advance == first;
    }
    return out;
}

// The test set-up installs CJK and Thai fonts (WenQuanYi Micro Hei, FreeFont);
// a machine may have others as well: any face that has the letter will do.
TEST(FontsWithChar, FindsAnInstalledFontForEachScript) {
    const std::pair<const char*, char32_t> cases[] = {{"Japanese", U'日'}, {"katakana", U'マ'}, {"Thai", U'ก'}};
    for (const auto& [script, c] : cases) {
        const auto found = fonts_with_char(c, FontWish{}, 8);
        ASSERT_FALSE(found.empty()) << script;
        for (const FontFace& f : found) {
            EXPECT_TRUE(path_exists(f.file)) << script << ": " << f.file;
            EXPECT_TRUE(facts(f, c).has_char) << script << ": " << f.file << " lacks it";
        }
    }
    // Best match first, at most `limit`, never the same face twice: for a bold
    // monospace wish, a bold monospace face.
    const auto latin = fonts_with_char(U'A', FontWish{true, true, false}, 3);
    ASSERT_EQ(latin.size(), 3u);
    const FaceFacts best = facts(latin[0], U'A');
    EXPECT_TRUE(best.has_char) << latin[0].file;
    EXPECT_TRUE(best.fixed_pitch) << latin[0].file;
    EXPECT_GE(best.weight, FC_WEIGHT_BOLD) << latin[0].file;
    EXPECT_NE(latin[0], latin[1]);
    EXPECT_NE(latin[1], latin[2]);
    EXPECT_NE(latin[0], latin[2]);
}

TEST(FontsWithChar, NoneForACharacterNoFontHas) {
    EXPECT_TRUE(fonts_with_char(0x10FFFD, FontWish{}, 4).empty());  // private use, plane 16
    EXPECT_TRUE(fonts_with_char(U'A', FontWish{}, 0).empty());
}

TEST(TextFaces, AreInstalled) {
    const TextFaces faces = text_faces();
    for (const FontFace* f : {&faces.sans, &faces.sans_bold, &faces.sans_oblique, &faces.mono, &faces.mono_bold,
                              &faces.symbols}) {
        EXPECT_TRUE(path_exists(f->file)) << f->file;
    }
}

TEST(MappedFile, MapsTheWholeFileOrSaysWhyNot) {
    const auto dir = std::filesystem::temp_directory_path() / ("cvsb-mapped-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "data.bin") << "font bytes";
        std::ofstream(dir / "empty.bin");
    }
    auto mapped = MappedFile::open(dir / "data.bin");
    ASSERT_TRUE(mapped.ok()) << mapped.error().chain_text();
    const auto bytes = mapped->bytes();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "font bytes");
    MappedFile moved = std::move(*mapped);
    EXPECT_EQ(moved.bytes().size(), 10u);

    auto missing = MappedFile::open(dir / "none.bin");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().chain_text().find("none.bin"), std::string::npos);
    EXPECT_FALSE(MappedFile::open(dir / "empty.bin").ok());
    EXPECT_FALSE(MappedFile::open(dir).ok());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cvsb::platform
