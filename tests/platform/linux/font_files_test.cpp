#include "platform/font_files.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.hpp"

namespace cvsb::platform {
namespace {

// The test set-up installs DejaVu, Symbola, WenQuanYi Micro Hei and FreeFont.
TEST(FontsWithChar, FindsAnInstalledFontForEachScript) {
    struct Case {
        const char* script;
        char32_t c;
        const char* file;  // the one font of the set-up that has it
    };
    const Case cases[] = {{"Japanese", U'日', "wqy-microhei.ttc"}, {"katakana", U'マ', "wqy-microhei.ttc"},
                          {"Thai", U'ก', "FreeSerif.ttf"}};
    for (const Case& c : cases) {
        const auto found = fonts_with_char(c.c, FontWish{}, 8);
        ASSERT_FALSE(found.empty()) << c.script;
        bool has = false;
        for (const FontFace& f : found) has = has || f.file.filename() == c.file;
        EXPECT_TRUE(has) << c.script << ": " << found.front().file;
        EXPECT_TRUE(path_exists(found.front().file)) << c.script;
    }
    // Best match first, at most `limit`, never the same face twice.
    const auto latin = fonts_with_char(U'A', FontWish{true, true, false}, 3);
    ASSERT_EQ(latin.size(), 3u);
    EXPECT_EQ(latin[0].file.filename(), "DejaVuSansMono-Bold.ttf");
    EXPECT_NE(latin[0], latin[1]);
    EXPECT_NE(latin[1], latin[2]);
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
