// Native dialogs: zenity started with an argument vector (never a shell).
// Message boxes: without a display, or when zenity cannot show the box, the
// text goes to standard error instead. File-open dialogs: without a display, or
// when zenity cannot run, the outcome is the same as a cancel.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cvsb::platform {

// Shows an information box with an OK button and waits until it is dismissed.
void show_info_message(const std::string& title, const std::string& text);
// Shows an error box with an OK button and waits until it is dismissed; false
// when it could not be shown (no display, no zenity). Nothing else is written.
bool show_error_message(const std::string& title, const std::string& text);

// One named filter of a file-open dialog. Patterns match letter case exactly,
// so a filter lists each case it accepts ("*.cal", "*.CAL").
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;
};

// Shows a modal file-open dialog and waits for it; the chosen file, or none when
// the user cancelled or the dialog could not be shown.
std::optional<std::filesystem::path> pick_file_to_open(const std::string& title,
                                                       const std::vector<FileFilter>& filters);

}  // namespace cvsb::platform
