#include "platform/process.hpp"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.hpp"
#include "platform/windows/win_text.hpp"

namespace cvsb::platform {
namespace {

bool ascii_iequal(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x + 32);
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// One argument quoted so that CommandLineToArgvW (and the C runtime) give it
// back unchanged: backslashes double only before a quote or the closing quote.
void append_quoted(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line.append(arg);
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

}  // namespace

int current_pid() { return static_cast<int>(GetCurrentProcessId()); }

Result<std::string> current_exe() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return win_error(GetLastError());
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        if (buf.size() >= 32768) return win_error(ERROR_INSUFFICIENT_BUFFER);
        buf.resize(buf.size() * 2);
    }
}

std::vector<std::string> environment_without(std::string_view drop) {
    std::vector<std::string> out;
    const std::wstring wdrop = widen(drop);
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return out;
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
        std::wstring_view entry(e);
        // Names compare without regard to case; "=C:=C:\dir" entries keep their leading "=".
        const std::size_t eq = entry.find(L'=', 1);
        if (ascii_iequal(entry.substr(0, eq), wdrop)) continue;
        out.push_back(narrow(entry));
    }
    FreeEnvironmentStringsW(block);
    return out;
}

void remove_env(std::string_view name) {
    const std::wstring w = widen(name);
    _wputenv_s(w.c_str(), L"");  // the C runtime's copy, which getenv reads
    SetEnvironmentVariableW(w.c_str(), nullptr);
}

std::vector<std::string> command_line_args(int /*argc*/, char** /*argv*/) {
    std::vector<std::string> out;
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wargv == nullptr) return out;
    for (int i = 0; i < n; ++i) out.push_back(narrow(wargv[i]));
    LocalFree(wargv);
    return out;
}

Result<int> spawn_process(const std::string& exe, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
    const std::wstring wexe = widen(exe);
    std::wstring line;
    append_quoted(line, wexe);
    for (const auto& a : args) {
        line.push_back(L' ');
        append_quoted(line, widen(a));
    }
    std::wstring block;
    for (const auto& e : env) {
        block.append(widen(e));
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    if (env.empty()) block.push_back(L'\0');

    // The child gets our standard handles and no other handle of ours: only
    // those are listed for inheritance, as duplicates that may be inherited.
    std::vector<HANDLE> inherit;
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    HANDLE* slots[3] = {&si.StartupInfo.hStdInput, &si.StartupInfo.hStdOutput, &si.StartupInfo.hStdError};
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        HANDLE h = GetStdHandle(ids[i]);
        HANDLE dup = nullptr;
        if (h != nullptr && h != INVALID_HANDLE_VALUE &&
            DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
            *slots[i] = dup;
            inherit.push_back(dup);
        }
    }
    std::vector<char> attr_buf;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    BOOL inherit_handles = FALSE;
    if (!inherit.empty()) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attr_buf.resize(size);
        si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
        if (InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) &&
            UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                      inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
            si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
            inherit_handles = TRUE;
        } else {
            si.lpAttributeList = nullptr;
        }
    }
    if (!inherit_handles) {
        si.StartupInfo.cb = sizeof(STARTUPINFOW);
        si.StartupInfo.dwFlags &= ~static_cast<DWORD>(STARTF_USESTDHANDLES);
    }
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(wexe.c_str(), line.data(), nullptr, nullptr, inherit_handles, flags, block.data(),
                                   nullptr, &si.StartupInfo, &pi);
    const DWORD e = GetLastError();
    if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
    for (HANDLE h : inherit) CloseHandle(h);
    if (!ok) return win_error(e);
    // Windows lets only the foreground's owner, or a process it allows, bring a
    // window to the front: the copy we start (a relaunch the user's own action
    // asked for) may take the foreground where we still could, so its window
    // comes up with the keyboard. Without that right it does nothing.
    AllowSetForegroundWindow(pi.dwProcessId);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(pi.dwProcessId);
}

bool wait_for_other_runs_to_end(const std::string& exe, std::chrono::milliseconds limit) {
    // The program file and its twin beside it (.exe and .com), whose files go together.
    std::vector<std::wstring> wanted{widen(exe)};
    if (wanted[0].size() > 4) {
        std::wstring twin = wanted[0];
        const std::wstring_view suffix = std::wstring_view(twin).substr(twin.size() - 4);
        if (ascii_iequal(suffix, L".exe")) twin.replace(twin.size() - 4, 4, L".com");
        else if (ascii_iequal(suffix, L".com")) twin.replace(twin.size() - 4, 4, L".exe");
        if (twin != wanted[0]) wanted.push_back(twin);
    }
    auto is_wanted = [&](const std::wstring& image) {
        for (const auto& w : wanted) {
            if (CompareStringOrdinal(image.c_str(), static_cast<int>(image.size()), w.c_str(),
                                     static_cast<int>(w.size()), TRUE) == CSTR_EQUAL) {
                return true;
            }
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const DWORD self = GetCurrentProcessId();
    for (;;) {
        // The processes that run the file now, each as a handle to wait on.
        std::vector<HANDLE> runs;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return false;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more && runs.size() < MAXIMUM_WAIT_OBJECTS;
             more = Process32NextW(snapshot, &entry)) {
            if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
            HANDLE process =
                OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
            if (process == nullptr) continue;
            std::wstring image(32768, L'\0');
            DWORD size = static_cast<DWORD>(image.size());
            if (QueryFullProcessImageNameW(process, 0, image.data(), &size)) {
                image.resize(size);
                if (is_wanted(image)) {
                    runs.push_back(process);
                    continue;
                }
            }
            CloseHandle(process);
        }
        CloseHandle(snapshot);
        if (runs.empty()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        DWORD waited = WAIT_TIMEOUT;
        if (left.count() > 0) {
            waited = WaitForMultipleObjects(static_cast<DWORD>(runs.size()), runs.data(), TRUE,
                                            static_cast<DWORD>(left.count()));
        }
        for (HANDLE h : runs) CloseHandle(h);
        // All ended: look once more, for a run that started meanwhile.
        if (waited == WAIT_TIMEOUT || waited == WAIT_FAILED) return false;
    }
}

bool process_has_ended(int pid) { return wait_for_process_end(pid, std::chrono::milliseconds(0)); }

bool wait_for_process_end(int pid, std::chrono::milliseconds timeout) {
    if (pid <= 0) return true;
    // No handle: the process has ended and nobody holds it open (or never was).
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
    const auto ms = timeout.count() < 0 ? 0 : timeout.count();
    const DWORD wait = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    const bool ended = WaitForSingleObject(h, wait) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

void exit_process_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    restore_console();
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code));  // not reached
}

}  // namespace cvsb::platform
