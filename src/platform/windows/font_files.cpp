#include "platform/font_files.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>

namespace cvsb::platform {
namespace {

// Each role's faces, best first. Segoe UI and Consolas come with every Windows
// since Vista; Arial and Courier New with every one; DejaVu and Symbola stand
// in where neither is (Wine).
std::vector<const wchar_t*> candidates(FontRole role) {
    switch (role) {
    case FontRole::Sans:
        return {L"segoeui.ttf", L"arial.ttf", L"DejaVuSans.ttf", L"tahoma.ttf"};
    case FontRole::SansBold:
        return {L"segoeuib.ttf", L"arialbd.ttf", L"DejaVuSans-Bold.ttf", L"tahomabd.ttf", L"segoeui.ttf",
                L"arial.ttf", L"DejaVuSans.ttf", L"tahoma.ttf"};
    case FontRole::SansItalic:
        return {L"segoeuii.ttf", L"ariali.ttf", L"DejaVuSans-Oblique.ttf", L"segoeui.ttf", L"arial.ttf",
                L"DejaVuSans.ttf", L"tahoma.ttf"};
    case FontRole::Mono:
        return {L"consola.ttf", L"cour.ttf", L"DejaVuSansMono.ttf", L"lucon.ttf"};
    case FontRole::MonoBold:
        return {L"consolab.ttf", L"courbd.ttf", L"DejaVuSansMono-Bold.ttf", L"consola.ttf", L"cour.ttf",
                L"DejaVuSansMono.ttf", L"lucon.ttf"};
    case FontRole::Symbols:
        return {L"seguisym.ttf", L"seguiemj.ttf", L"Symbola.ttf", L"Symbola_hint.ttf", L"DejaVuSans.ttf"};
    }
    return {};
}

std::filesystem::path fonts_folder() {
    PWSTR raw = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Fonts, 0, nullptr, &raw)) && raw != nullptr) out = raw;
    CoTaskMemFree(raw);
    if (out.empty()) {
        wchar_t windows[MAX_PATH];
        const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
        if (n > 0 && n < MAX_PATH) out = std::filesystem::path(windows) / L"Fonts";
    }
    return out;
}

}  // namespace

std::vector<std::filesystem::path> font_files(FontRole role) {
    std::vector<std::filesystem::path> out;
    const std::filesystem::path folder = fonts_folder();
    if (folder.empty()) return out;
    for (const wchar_t* name : candidates(role)) {
        std::filesystem::path p = folder / name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec)) out.push_back(std::move(p));
    }
    return out;
}

}  // namespace cvsb::platform
