// Native dialogs: zenity started with an argument vector (never a shell);
// MessageBoxW and IFileOpenDialog on Windows. Message boxes: without a display,
// or when zenity cannot show the box, the text goes to standard error instead.
// File-open dialogs: without a display, or when the dialog cannot be shown, the
// outcome is the same as a cancel. A FileDialog runs on a thread of its own, so
// the window that opened it goes on drawing frames and taking commands.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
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

// How a file dialog ended: the chosen file, or none (cancelled, or not shown).
struct DialogOutcome {
    std::optional<std::filesystem::path> file;
    bool operator==(const DialogOutcome&) const = default;
};

// A file-open dialog that is open while its owner goes on (Linux: zenity, a
// child process waited for on the dialog's thread; Windows: IFileOpenDialog
// and its own modal loop on the dialog's thread). Dropping it while it is open
// cancels it and waits for its thread.
class FileDialog {
public:
    virtual ~FileDialog() = default;
    // The outcome once the dialog has closed; nothing while it is open.
    virtual std::optional<DialogOutcome> outcome() = 0;
};

// Shows the dialog and returns at once. `on_done` is called on the dialog's
// thread once the outcome is there (to wake the window that waits for it).
std::unique_ptr<FileDialog> open_file_dialog(const std::string& title, const std::vector<FileFilter>& filters,
                                             std::function<void()> on_done);

}  // namespace cvsb::platform
