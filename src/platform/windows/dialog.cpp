#include "platform/dialog.hpp"

#include <windows.h>
#include <shobjidl.h>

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
        for (const std::string& k : kept) seen = seen || equal_ignoring_ascii_case(k, p);
        if (!seen) kept.push_back(p);
    }
    std::string joined;
    for (const std::string& p : kept) joined += (joined.empty() ? "" : ";") + p;
    return widen(joined);
}

}  // namespace

void show_info_message(const std::string& title, const std::string& text) {
    MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

bool show_error_message(const std::string& title, const std::string& text) {
    return MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                       MB_OK | MB_ICONERROR | MB_SETFOREGROUND) != 0;
}

std::optional<std::filesystem::path> pick_file_to_open(const std::string& title,
                                                       const std::vector<FileFilter>& filters) {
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
    if (FAILED(dialog->Show(nullptr))) return std::nullopt;
    ComRef<IShellItem> item;
    if (FAILED(dialog->GetResult(item.out()))) return std::nullopt;
    PWSTR path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) return std::nullopt;
    std::filesystem::path picked(path);
    CoTaskMemFree(path);
    return picked;
}

}  // namespace cvsb::platform
