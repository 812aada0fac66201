#include "platform/thread_name.hpp"

#include <windows.h>

#include <atomic>

#include "platform/windows/win_text.hpp"

namespace cvsb::platform {
namespace {
thread_local std::string t_name;
std::atomic<std::uint64_t> g_next_number{1};
thread_local std::uint64_t t_number = 0;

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

void set_thread_name(std::string_view name) {
    t_name.assign(name);
    if (auto fn = set_thread_description()) fn(GetCurrentThread(), widen(name).c_str());
}

const std::string& current_thread_name() { return t_name; }

std::uint64_t current_thread_number() {
    if (t_number == 0) t_number = g_next_number.fetch_add(1);
    return t_number;
}

}  // namespace cvsb::platform
