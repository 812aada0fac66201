// Build-time tool of the Linux package: writes the program's icon, drawn from
// its one description (src/ui/app_icon), as PNG files in the hicolor icon
// theme's layout, one per size the desktop asks for.
//
//   write_png_icons OUTDIR     → OUTDIR/<n>x<n>/apps/corvella-sonobridge.png
#include <cstdio>
#include <filesystem>
#include <string>

#include <stb_image_write.h>

#include "ui/app_icon.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_png_icons OUTDIR\n");
        return 2;
    }
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const cvsb::ui::IconImage image = cvsb::ui::draw_icon(size);
        const std::string edge = std::to_string(size);
        const std::filesystem::path dir = std::filesystem::path(argv[1]) / (edge + "x" + edge) / "apps";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const std::string file = (dir / "corvella-sonobridge.png").string();
        if (ec || !stbi_write_png(file.c_str(), size, size, 4, image.rgba.data(), size * 4)) {
            std::fprintf(stderr, "write_png_icons: cannot write %s\n", file.c_str());
            return 1;
        }
    }
    return 0;
}
