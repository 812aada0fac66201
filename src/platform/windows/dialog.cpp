#include "platform/dialog.hpp"

#include <windows.h>
#include <shobjidl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/windows/win_text.hpp"
#include "util/ascii.hpp"

namespace cvsb::platform {
namespace {

// Releases a COM interface when it goes out of scope.
template <typename T>
struct ComRef {
    T* p = nullptr;
    ~ComRef() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

// COM on the calling thread for as long as the dialog lives; a thread that has
// COM already keeps its own set-up.
struct ComScope {
    bool ours = false;
    ComScope() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        ours = SUCCEEDED(hr);
    }
    ~ComScope() {
        if (ours) CoUninitialize();
    }
};

// "*.cal;*.frd": Windows matches names without regard to case, so patterns
// that differ only in case are given once.
std::wstring filter_spec(const FileFilter& filter) {
    std::vector<std::string> kept;
    for (const std::string& p : filter.patterns) {
        bool seen = false;
        for (const std::string& k : kept) seen = seen || util::equal_ignoring_ascii_case(k, p);
        if (!seen) kept.push_back(p);
    }
    std::string joined;
    for (const std::string& p : kept) joined += (joined.empty() ? "" : ";") + p;
    return widen(joined);
}

// The pick itself, on the calling thread; `cancelled` is looked at right before
// the dialog is shown.
std::optional<std::filesystem::path> pick(const std::string& title, const std::vector<FileFilter>& filters,
                                          const std::atomic<bool>& cancelled) {
    ComScope com;
    ComRef<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.out())))) {
        return std::nullopt;
    }
    const std::wstring wide_title = widen(title);
    dialog->SetTitle(wide_title.c_str());

    std::vector<std::wstring> names, specs;
    for (const FileFilter& f : filters) {
        names.push_back(widen(f.name));
        specs.push_back(filter_spec(f));
    }
    std::vector<COMDLG_FILTERSPEC> types;
    for (std::size_t i = 0; i < filters.size(); ++i) types.push_back({names[i].c_str(), specs[i].c_str()});
    if (!types.empty() && FAILED(dialog->SetFileTypes(static_cast<UINT>(types.size()), types.data()))) {
        return std::nullopt;
    }
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST);

    // Modal on this thread until the user chooses or cancels; no owner window.
    if (cancelled.load() || FAILED(dialog->Show(nullptr))) return std::nullopt;
    ComRef<IShellItem> item;
    if (FAILED(dialog->GetResult(item.out()))) return std::nullopt;
    PWSTR path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) return std::nullopt;
    std::filesystem::path picked(path);
    CoTaskMemFree(path);
    return picked;
}

// IFileOpenDialog on a thread of its own: Show runs the dialog's own modal loop
// there, so the window's thread goes on with its frames. No owner window, as the
// dialog had before: the window stays usable (and hideable) while it is open.
class ShellDialog final : public FileDialog {
public:
    ShellDialog(std::string title, std::vector<FileFilter> filters, std::function<void()> on_done)
        : shared_(std::make_shared<Shared>()) {
        thread_ = std::thread([shared = shared_, title = std::move(title), filters = std::move(filters),
                               on_done = std::move(on_done)] {
            shared->thread_id = GetCurrentThreadId();
            DialogOutcome got{pick(title, filters, shared->cancelled)};
            {
                std::lock_guard lock(shared->mutex);
                shared->outcome = std::move(got);
            }
            shared->finished = true;
            if (on_done && !shared->cancelled) on_done();
        });
    }
    // A dialog still open is cancelled as its Cancel button would be (IDCANCEL
    // posted to the dialog thread's windows), again until it has gone; one that
    // does not go within a few seconds is left to the end of the process rather
    // than holding up the window's close.
    ~ShellDialog() override {
        shared_->cancelled = true;
        for (int i = 0; i < 100 && !shared_->finished; ++i) {
            if (const DWORD id = shared_->thread_id.load()) {
                EnumThreadWindows(
                    id,
                    [](HWND w, LPARAM) -> BOOL {
                        PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
                        return TRUE;
                    },
                    0);
            }
            Sleep(50);
        }
        if (shared_->finished) {
            thread_.join();
        } else {
            thread_.detach();  // it holds its own share of the state
        }
    }
    std::optional<DialogOutcome> outcome() override {
        std::lock_guard lock(shared_->mutex);
        return shared_->outcome;
    }

private:
    struct Shared {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};
        std::atomic<DWORD> thread_id{0};
        std::mutex mutex;
        std::optional<DialogOutcome> outcome;
    };
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace

void show_info_message(const std::string& title, const std::string& text) {
    MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

bool show_error_message(const std::string& title, const std::string& text) {
    return MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                       MB_OK | MB_ICONERROR | MB_SETFOREGROUND) != 0;
}

std::unique_ptr<FileDialog> open_file_dialog(const std::string& title, const std::vector<FileFilter>& filters,
                                             std::function<void()> on_done) {
    return std::make_unique<ShellDialog>(title, filters, std::move(on_done));
}

}  // namespace cvsb::platform
