#include "platform/autostart.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

namespace cvsb::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kFileName = "corvella-sonobridge.desktop";
constexpr std::uint64_t kMaxEntryBytes = 64 * 1024;

Result<fs::path> entry_path() {
    const auto config = roaming_app_data_dir();
    if (!config) return Error("no autostart folder: neither XDG_CONFIG_HOME nor HOME names a folder");
    return *config / "autostart" / kFileName;
}

// A path as a string value: each backslash doubled.
std::string string_value(const std::string& text) {
    std::string value;
    for (char c : text) value += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return value;
}

// An argument of Exec as the desktop entry format quotes it, then as a string
// value escapes it (each backslash doubled again).
Result<std::string> exec_value(const std::string& program) {
    std::string arg;
    bool quote = false;
    for (char c : program) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return Error("the path holds a control character, which an Exec line cannot carry");
        }
        if (std::string_view(" \t\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) quote = true;
        if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
        arg += c == '%' ? "%%" : std::string(1, c);
    }
    if (quote) arg = '"' + arg + '"';
    return string_value(arg);
}

// A string value with its escapes (\s \n \t \r \\) taken out.
std::string unescape_value(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        const char n = v[++i];
        out += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    }
    return out;
}

// The program an Exec command line starts: its first argument, unquoted, with
// "%%" back to "%".
std::string exec_program(std::string_view exec) {
    std::size_t i = exec.find_first_not_of(" \t");
    if (i == std::string_view::npos) return {};
    std::string arg;
    if (exec[i] == '"') {
        for (++i; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            arg += exec[i];
        }
    } else {
        const std::size_t end = exec.find_first_of(" \t", i);
        arg = std::string(exec.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    }
    std::string out;
    for (std::size_t k = 0; k < arg.size(); ++k) {
        out += arg[k];
        if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
    }
    return out;
}

struct ParsedEntry {
    std::string exec;
    bool skipped = false;  // Hidden=true or X-GNOME-Autostart-enabled=false
};

ParsedEntry parse_entry(std::string_view text) {
    ParsedEntry parsed;
    bool in_entry = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (key == "Exec") parsed.exec = unescape_value(value);
        if (key == "Hidden" && value == "true") parsed.skipped = true;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") parsed.skipped = true;
    }
    return parsed;
}

// A bare command name is looked up on PATH, as the desktop would start it.
fs::path resolve_command(const std::string& command) {
    if (command.empty() || command.find('/') != std::string::npos) return command;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / command;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return command;
}

bool names_program(const std::string& command, const fs::path& program) {
    const fs::path named = resolve_command(command);
    if (named == program) return true;
    std::error_code ec;
    return fs::equivalent(named, program, ec) && !ec;
}

}  // namespace

std::string autostart_location() {
    auto path = entry_path();
    return path ? path->string() : path.error().message();
}

Result<fs::path> autostart_program() {
    CVSB_TRY(std::string exe, current_exe());
    // A program file replaced while it runs (a package upgrade) reads so.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    return fs::path(exe);
}

Result<std::optional<AutostartEntry>> read_autostart(const fs::path& program) {
    CVSB_TRY(fs::path path, entry_path());
    auto text = read_regular_file(path, kMaxEntryBytes);
    if (!text) {
        if (text.error().is(ErrorCode::not_found)) return std::optional<AutostartEntry>();
        return std::move(text).error().context("read " + path.string());
    }
    const ParsedEntry parsed = parse_entry(*text);
    if (parsed.skipped) return std::optional<AutostartEntry>();
    AutostartEntry entry;
    entry.program = exec_program(parsed.exec);
    entry.this_program = !entry.program.empty() && names_program(entry.program, program);
    return std::optional<AutostartEntry>(std::move(entry));
}

Result<std::optional<AutostartEntry>> read_autostart() {
    CVSB_TRY(fs::path program, autostart_program());
    return read_autostart(program);
}

Status set_autostart(const fs::path& program, bool on) {
    CVSB_TRY(fs::path path, entry_path());
    if (!on) {
        auto removed = remove_file(path);
        if (!removed) return std::move(removed).error().context("remove " + path.string());
        return {};
    }
    auto exec = exec_value(program.string());
    if (!exec) return std::move(exec).error().context("write " + path.string());
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Corvella Sonobridge\n"
                             "Comment=Live acoustic measurement source for the Corvella portal\n"
                             "Exec=" + *exec + "\n"
                             // Skipped once the program is gone (its package removed).
                             "TryExec=" + string_value(program.string()) + "\n"
                             "Icon=corvella-sonobridge\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n";
    if (auto made = create_dir_all(path.parent_path(), 0700); !made) {
        return std::move(made).error().context("create " + path.parent_path().string());
    }
    if (auto written = write_file_atomic(path, text, 0644); !written) {
        return std::move(written).error().context("write " + path.string());
    }
    return {};
}

Status set_autostart(bool on) {
    CVSB_TRY(fs::path program, autostart_program());
    return set_autostart(program, on);
}

void override_autostart_key(std::optional<std::string>) {}

}  // namespace cvsb::platform
