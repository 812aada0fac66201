#include "platform/console.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/windows/win_text.hpp"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace cvsb::platform {
namespace {

std::mutex g_write_mutex;

// The console buffer whose mode we changed (set once, before any other thread
// runs), and the mode it had.
std::atomic<HANDLE> g_changed_console{nullptr};
std::atomic<DWORD> g_saved_mode{0};

// A standard handle that leads somewhere: a file, a pipe or a console.
bool usable(DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

bool console_mode(HANDLE h, DWORD& mode) {
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Colour escape codes show on a console only with virtual-terminal processing,
// which a program turns on for itself (consoles older than Windows 10 refuse).
void enable_virtual_terminal(DWORD which) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (!console_mode(h, mode) || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return;
    if (!SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return;
    if (g_changed_console.load() == nullptr) {
        g_saved_mode.store(mode);
        g_changed_console.store(h);
    }
}

void write_all_bytes(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return;
        bytes.remove_prefix(written);
    }
}

void write_all_console(HANDLE h, std::wstring_view text) {
    while (!text.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 8192));
        DWORD written = 0;
        if (!WriteConsoleW(h, text.data(), chunk, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

// A console gets characters (its code page plays no part); a file or a pipe
// gets the UTF-8 bytes as they are. Without a handle the text goes nowhere.
void write_whole(DWORD which, std::string_view bytes) {
    std::lock_guard lock(g_write_mutex);
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (console_mode(h, mode)) {
        write_all_console(h, widen(bytes));
    } else {
        write_all_bytes(h, bytes);
    }
}

}  // namespace

void attach_parent_console() {
    // Lines end in "\n" alone, as on Linux, should anything use the C streams.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Started with "> out.txt", from a pipe, or as the console program: the
    // handles are already the right ones.
    if (!usable(STD_OUTPUT_HANDLE) && !usable(STD_ERROR_HANDLE)) {
        if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;  // no console: lines go nowhere
        HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
        if (out == INVALID_HANDLE_VALUE) return;
        SetStdHandle(STD_OUTPUT_HANDLE, out);
        SetStdHandle(STD_ERROR_HANDLE, out);
    }
    enable_virtual_terminal(STD_OUTPUT_HANDLE);
    enable_virtual_terminal(STD_ERROR_HANDLE);
    std::atexit(restore_console);
}

void restore_console() {
    if (HANDLE h = g_changed_console.exchange(nullptr); h != nullptr) SetConsoleMode(h, g_saved_mode.load());
}

void write_stdout_whole(std::string_view bytes) { write_whole(STD_OUTPUT_HANDLE, bytes); }
void write_stderr_whole(std::string_view bytes) { write_whole(STD_ERROR_HANDLE, bytes); }

bool stdout_shows_colour() {
    DWORD mode = 0;
    return console_mode(GetStdHandle(STD_OUTPUT_HANDLE), mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool stderr_is_seen() {
    if (!usable(STD_ERROR_HANDLE)) return false;
    DWORD mode = 0;
    if (!console_mode(GetStdHandle(STD_ERROR_HANDLE), mode)) return true;  // a file, a pipe
    // A console that only this process uses is the window Windows opened for the
    // console program, and it closes when the program ends.
    DWORD ids[2] = {};
    return GetConsoleProcessList(ids, 2) > 1;
}

}  // namespace cvsb::platform
