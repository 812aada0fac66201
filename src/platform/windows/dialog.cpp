#include "platform/dialog.hpp"

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace cvsb::platform {

void show_info_message(const std::string& title, const std::string& text) {
    MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

std::optional<std::filesystem::path> pick_file_to_open(const std::string& /*title*/,
                                                       const std::vector<FileFilter>& /*filters*/) {
    // The native file-open dialog is not wired up on Windows yet: counts as a cancel.
    return std::nullopt;
}

}  // namespace cvsb::platform
