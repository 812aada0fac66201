// The console: standard output and error as the program writes them (each write
// lands whole, also when other threads write at the same time), and on Windows
// the parent's console, which a windowed program has to attach to itself.
// Text is UTF-8 inside the program: a file or pipe gets those bytes, a Windows
// console gets the same characters through its Unicode interface.
#pragma once

#include <string_view>

namespace cvsb::platform {

// Call first thing in main. Windows: unless standard output and error are
// already redirected, attach to the console of the parent process (cmd,
// PowerShell) and send both there (without one, console lines are discarded
// without error); on a console, turn virtual-terminal processing on where the
// console has it. Linux: nothing to do.
void attach_parent_console();
// Gives the console back the mode it had before attach_parent_console (Windows).
void restore_console();

// Writes `bytes` to standard output (error) whole, under one lock, and flushes.
void write_stdout_whole(std::string_view bytes);
void write_stderr_whole(std::string_view bytes);

// Whether standard output is a terminal that shows colour escape codes: a TTY
// on Linux; on Windows a console with virtual-terminal processing on. Never a
// file or a pipe.
bool stdout_shows_colour();

// Whether what goes to standard error can reach a person: false when it has no
// standard error at all or it leads nowhere a user looks (Linux: /dev/null, a
// socket such as the journal's; Windows: no handle, or a console window that
// closes with the program); a terminal, a file or a pipe count as seen.
bool stderr_is_seen();

}  // namespace cvsb::platform
