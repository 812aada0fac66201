// The font files the status window draws with: the system's text faces for
// each style, its symbol face, and, for a character none of them has, the
// installed fonts that have it, as the desktop's own font matching ranks them
// (fontconfig on Linux; on Windows the fonts folder's faces, Segoe UI, Consolas
// and Segoe UI Symbol, else Arial, Courier New or DejaVu and Symbola, and
// DirectWrite's font fallback). A text face whose file is not there is looked
// up by family (fontconfig; DirectWrite's system font collection); when that
// finds none either, the listed file is given and the window copes with its
// absence. Which glyphs go into the atlas is the window's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace cvsb::platform {

// One face of a font file (collections hold several).
struct FontFace {
    std::filesystem::path file;
    int index = 0;
    bool operator==(const FontFace&) const = default;
};

// The faces of the window's text styles and its symbol face.
struct TextFaces {
    FontFace sans, sans_bold, sans_oblique, mono, mono_bold, symbols;
};
TextFaces text_faces();

// What kind of text a character is wanted for.
struct FontWish {
    bool monospace = false;
    bool bold = false;
    bool italic = false;
};

// Scalable fonts that have `codepoint`, best match first, at most `limit`;
// none when no installed font has it. Colour-bitmap fonts are left out (the
// atlas draws outlines).
std::vector<FontFace> fonts_with_char(char32_t codepoint, const FontWish& wish, std::size_t limit);

// A file mapped read-only into memory: its pages are read as they are used and
// are shared with the system's file cache, so a large font costs only the
// glyphs taken from it.
class MappedFile {
public:
    static Result<MappedFile> open(const std::filesystem::path& path);
    MappedFile() = default;  // maps nothing
    MappedFile(MappedFile&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    // The moved-from file takes this one's mapping and releases it.
    MappedFile& operator=(MappedFile&& other) noexcept {
        MappedFile taken(std::move(other));
        std::swap(data_, taken.data_);
        std::swap(size_, taken.size_);
        return *this;
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const unsigned char> bytes() const { return {data_, size_}; }

private:
    MappedFile(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace cvsb::platform
