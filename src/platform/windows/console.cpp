#include "platform/console.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace cvsb::platform {
namespace {

std::atomic<UINT> g_saved_output_cp{0};

// A standard handle that leads somewhere: a file, a pipe or a console.
bool usable(DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

// Lines end in "\n" alone, as on Linux: no text-mode translation to CR LF (a
// console starts a new line on LF all the same).
void binary_streams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void attach_parent_console() {
    // Started with "> out.txt" or from a pipe: the handles are already the
    // right ones, and the C runtime has picked them up.
    if (usable(STD_OUTPUT_HANDLE) || usable(STD_ERROR_HANDLE)) {
        binary_streams();
        return;
    }
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;  // no console: lines go nowhere
    std::FILE* ignored = nullptr;
    ignored = std::freopen("CONOUT$", "w", stdout);
    ignored = std::freopen("CONOUT$", "w", stderr);
    (void)ignored;
    binary_streams();
    // Our text is UTF-8; the console shows it as such while we run.
    g_saved_output_cp = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    std::atexit(restore_console);
}

void restore_console() {
    if (UINT cp = g_saved_output_cp.exchange(0); cp != 0) SetConsoleOutputCP(cp);
}

void write_stdout_whole(std::string_view bytes) {
    _lock_file(stdout);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    _unlock_file(stdout);
}

}  // namespace cvsb::platform
