#include "platform/autostart.hpp"

#include <windows.h>

#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process.hpp"
#include "platform/windows/win_text.hpp"

namespace cvsb::platform {
namespace fs = std::filesystem;
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"Corvella Sonobridge";

std::mutex g_key_mutex;
std::optional<std::wstring> g_key_override;

std::wstring run_key() {
    std::lock_guard lock(g_key_mutex);
    return g_key_override.value_or(kRunKey);
}

bool same_text_ignoring_case(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// The program a Run command line starts: the quoted first part, or without
// quotes the text up to ".exe" (Windows tries the unquoted path so), else up to
// the first space.
std::wstring command_program(std::wstring_view command) {
    const std::size_t start = command.find_first_not_of(L" \t");
    if (start == std::wstring_view::npos) return {};
    command.remove_prefix(start);
    if (command.front() == L'"') {
        const std::size_t close = command.find(L'"', 1);
        return std::wstring(command.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1));
    }
    for (std::size_t i = 0; i + 4 <= command.size(); ++i) {
        if (!same_text_ignoring_case(std::wstring(command.substr(i, 4)), L".exe")) continue;
        if (i + 4 == command.size() || command[i + 4] == L' ') return std::wstring(command.substr(0, i + 4));
    }
    return std::wstring(command.substr(0, command.find(L' ')));
}

bool names_program(const std::wstring& named, const fs::path& program) {
    if (same_text_ignoring_case(named, program.wstring())) return true;
    std::error_code ec;
    return fs::equivalent(fs::path(named), program, ec) && !ec;
}

struct RegKey {
    HKEY h = nullptr;
    ~RegKey() {
        if (h) RegCloseKey(h);
    }
};

}  // namespace

std::string autostart_location() { return "HKCU\\" + narrow(run_key()) + " \"" + narrow(kValueName) + "\""; }

Result<fs::path> autostart_program() {
    CVSB_TRY(std::string exe, current_exe());
    fs::path path(widen(exe));
    // The console twin starts with a console window; log-in starts the windowed program.
    if (same_text_ignoring_case(path.extension().wstring(), L".com")) {
        fs::path windowed = path;
        windowed.replace_extension(L".exe");
        std::error_code ec;
        if (fs::is_regular_file(windowed, ec)) path = windowed;
    }
    return path;
}

Result<std::optional<AutostartEntry>> read_autostart(const fs::path& program) {
    RegKey key;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, run_key().c_str(), 0, KEY_QUERY_VALUE, &key.h);
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<AutostartEntry>();
    if (rc != ERROR_SUCCESS) return win_error("read " + autostart_location(), static_cast<DWORD>(rc));
    std::vector<wchar_t> data(MAX_PATH + 3);
    DWORD type = 0;
    for (;;) {
        DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        rc = RegQueryValueExW(key.h, kValueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes);
        if (rc == ERROR_MORE_DATA && data.size() < 65536) {
            data.resize(bytes / sizeof(wchar_t) + 2);
            continue;
        }
        if (rc == ERROR_FILE_NOT_FOUND) return std::optional<AutostartEntry>();
        if (rc != ERROR_SUCCESS) return win_error("read " + autostart_location(), static_cast<DWORD>(rc));
        data.resize(bytes / sizeof(wchar_t));
        break;
    }
    AutostartEntry entry;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // Not always stored with its terminating null.
        std::wstring command(data.begin(), data.end());
        command = command.substr(0, command.find(L'\0'));
        if (type == REG_EXPAND_SZ) {
            const DWORD n = ExpandEnvironmentStringsW(command.c_str(), nullptr, 0);
            std::wstring expanded(n, L'\0');
            if (n != 0 && ExpandEnvironmentStringsW(command.c_str(), expanded.data(), n) == n) {
                expanded.resize(n - 1);
                command = expanded;
            }
        }
        const std::wstring named = command_program(command);
        entry.program = narrow(named);
        entry.this_program = !named.empty() && names_program(named, program);
    }
    return std::optional<AutostartEntry>(std::move(entry));
}

Result<std::optional<AutostartEntry>> read_autostart() {
    CVSB_TRY(fs::path program, autostart_program());
    return read_autostart(program);
}

Status set_autostart(const fs::path& program, bool on) {
    if (!on) {
        RegKey key;
        LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, run_key().c_str(), 0, KEY_SET_VALUE, &key.h);
        if (rc == ERROR_SUCCESS) rc = RegDeleteValueW(key.h, kValueName);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
            return win_error("remove " + autostart_location(), static_cast<DWORD>(rc));
        }
        return {};
    }
    const std::wstring command = L"\"" + program.wstring() + L"\"";
    RegKey key;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, run_key().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                 nullptr, &key.h, nullptr);
    if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExW(key.h, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    }
    if (rc != ERROR_SUCCESS) return win_error("write " + autostart_location(), static_cast<DWORD>(rc));
    return {};
}

Status set_autostart(bool on) {
    CVSB_TRY(fs::path program, autostart_program());
    return set_autostart(program, on);
}

void override_autostart_key(std::optional<std::string> key) {
    std::lock_guard lock(g_key_mutex);
    g_key_override = key ? std::optional<std::wstring>(widen(*key)) : std::nullopt;
}

}  // namespace cvsb::platform
