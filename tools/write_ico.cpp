// Build-time tool of the Windows build: writes the program's icon, drawn from
// its one description (src/ui/app_icon), as the .ico its resource script names.
//
//   write_ico OUT.ico
#include <cstdio>
#include <fstream>

#include "ui/app_icon.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_ico OUT.ico\n");
        return 2;
    }
    const auto bytes = cvsb::ui::encode_ico(cvsb::ui::draw_icon_set());
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "write_ico: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
