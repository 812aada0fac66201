#include "platform/thread_name.hpp"

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace cvsb::platform {
namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up at run time: older Windows 10 builds and some Wine versions lack it.
SetThreadDescriptionFn set_thread_description() {
    static const SetThreadDescriptionFn fn = [] {
        HMODULE k = GetModuleHandleW(L"kernel32.dll");
        FARPROC p = k != nullptr ? GetProcAddress(k, "SetThreadDescription") : nullptr;
        return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(p));
    }();
    return fn;
}

}  // namespace

void set_os_thread_name(std::string_view name) {
    if (auto fn = set_thread_description()) fn(GetCurrentThread(), widen(name).c_str());
}

}  // namespace cvsb::platform
