#include "platform/font_files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fontconfig/fontconfig.h>

namespace cvsb::platform {
namespace {

// Where Debian's fonts-dejavu-core, fonts-dejavu-extra and fonts-symbola put them.
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/";
constexpr const char* kSymbola = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";

FontFace dejavu(const char* name) { return {std::filesystem::path(kDejaVu) / name, 0}; }

// fontconfig's configuration and caches, loaded on the first character the
// text faces lack (a window that never shows one never pays for it), and ours
// alone, so it is released at exit.
class Fontconfig {
public:
    static FcConfig* get() {
        static Fontconfig instance;
        return instance.config_;
    }
    ~Fontconfig() {
        if (config_) FcConfigDestroy(config_);
    }

private:
    Fontconfig() : config_(FcInitLoadConfigAndFonts()) {}
    FcConfig* config_;
};

// The face fontconfig matches for a family (or its substitute) in a weight and
// slant; none when it knows no scalable font at all.
std::optional<FontFace> match_family(const char* family, int weight, int slant) {
    FcConfig* config = Fontconfig::get();
    if (!config) return std::nullopt;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddInteger(pattern, FC_WEIGHT, weight);
    FcPatternAddInteger(pattern, FC_SLANT, slant);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* font = FcFontMatch(config, pattern, &result);
    std::optional<FontFace> found;
    FcChar8* file = nullptr;
    if (font && FcPatternGetString(font, FC_FILE, 0, &file) == FcResultMatch) {
        int index = 0;
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        found = FontFace{reinterpret_cast<const char*>(file), index};
    }
    if (font) FcPatternDestroy(font);
    FcPatternDestroy(pattern);
    return found;
}

// Debian's file when it is there (no font matching needed at start), else the
// face fontconfig has for the family, else the file, so the error names it.
FontFace listed_or_matched(FontFace listed, const char* family, int weight, int slant) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(listed.file, ec)) return listed;
    return match_family(family, weight, slant).value_or(std::move(listed));
}

}  // namespace

TextFaces text_faces() {
    constexpr int regular = FC_WEIGHT_REGULAR, bold = FC_WEIGHT_BOLD, roman = FC_SLANT_ROMAN;
    return {listed_or_matched(dejavu("DejaVuSans.ttf"), "DejaVu Sans", regular, roman),
            listed_or_matched(dejavu("DejaVuSans-Bold.ttf"), "DejaVu Sans", bold, roman),
            listed_or_matched(dejavu("DejaVuSans-Oblique.ttf"), "DejaVu Sans", regular, FC_SLANT_OBLIQUE),
            listed_or_matched(dejavu("DejaVuSansMono.ttf"), "DejaVu Sans Mono", regular, roman),
            listed_or_matched(dejavu("DejaVuSansMono-Bold.ttf"), "DejaVu Sans Mono", bold, roman),
            listed_or_matched({kSymbola, 0}, "Symbola", regular, roman)};
}

std::vector<FontFace> fonts_with_char(char32_t codepoint, const FontWish& wish, std::size_t limit) {
    std::vector<FontFace> found;
    FcConfig* config = limit == 0 ? nullptr : Fontconfig::get();
    if (!config) return found;
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, static_cast<FcChar32>(codepoint));
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcPatternAddString(pattern, FC_FAMILY,
                       reinterpret_cast<const FcChar8*>(wish.monospace ? "monospace" : "sans-serif"));
    FcPatternAddInteger(pattern, FC_WEIGHT, wish.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, wish.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* sorted = FcFontSort(config, pattern, FcFalse, nullptr, &result);
    if (sorted) {
        for (int i = 0; i < sorted->nfont && found.size() < limit; ++i) {
            FcPattern* font = sorted->fonts[i];
            FcCharSet* has = nullptr;
            if (FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch ||
                !FcCharSetHasChar(has, static_cast<FcChar32>(codepoint))) {
                continue;
            }
            FcBool flag = FcFalse;
            if (FcPatternGetBool(font, FC_SCALABLE, 0, &flag) == FcResultMatch && !flag) continue;
            if (FcPatternGetBool(font, FC_COLOR, 0, &flag) == FcResultMatch && flag) continue;
            FcChar8* file = nullptr;
            if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
            int index = 0;
            FcPatternGetInteger(font, FC_INDEX, 0, &index);
            FontFace face{reinterpret_cast<const char*>(file), index};
            bool seen = false;
            for (const FontFace& f : found) seen = seen || f == face;
            if (!seen) found.push_back(std::move(face));
        }
        FcFontSetDestroy(sorted);
    }
    FcCharSetDestroy(wanted);
    FcPatternDestroy(pattern);
    return found;
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error("open " + path.string(), errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return os_error("examine " + path.string(), e);
    }
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return Error(path.string() + ": not a regular file with content", ErrorCode::not_regular_file);
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int e = errno;
    ::close(fd);  // the mapping keeps the file
    if (p == MAP_FAILED) return os_error("map " + path.string(), e);
    return MappedFile(static_cast<const unsigned char*>(p), size);
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
}

}  // namespace cvsb::platform
