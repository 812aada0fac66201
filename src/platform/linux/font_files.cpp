#include "platform/font_files.hpp"

#include <system_error>

namespace cvsb::platform {
namespace {

// Where Debian's fonts-dejavu-core, fonts-dejavu-extra and fonts-symbola put them.
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/";

std::vector<const char*> candidates(FontRole role) {
    switch (role) {
    case FontRole::Sans:
        return {"DejaVuSans.ttf"};
    case FontRole::SansBold:
        return {"DejaVuSans-Bold.ttf"};
    case FontRole::SansItalic:
        return {"DejaVuSans-Oblique.ttf"};
    case FontRole::Mono:
        return {"DejaVuSansMono.ttf"};
    case FontRole::MonoBold:
        return {"DejaVuSansMono-Bold.ttf"};
    case FontRole::Symbols:
        return {"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"};
    }
    return {};
}

}  // namespace

std::vector<std::filesystem::path> font_files(FontRole role) {
    std::vector<std::filesystem::path> out;
    for (const char* name : candidates(role)) {
        std::filesystem::path p = name[0] == '/' ? std::filesystem::path(name) : std::filesystem::path(kDejaVu) / name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec)) out.push_back(std::move(p));
    }
    return out;
}

}  // namespace cvsb::platform
