// The console: standard output as the logger uses it (each write lands whole,
// flushed, even when other threads write at the same time), and on Windows the
// parent's console, which a windowed program has to attach to itself.
#pragma once

#include <string_view>

namespace cvsb::platform {

// Call first thing in main. Windows: unless standard output and error are
// already redirected, attach to the console of the parent process (cmd,
// PowerShell) and send both there as UTF-8; without one, console lines are
// discarded without error. Linux: nothing to do.
void attach_parent_console();
// Gives the attached console back its own output code page (Windows).
void restore_console();

// Writes `bytes` to standard output under the stream's lock and flushes it.
void write_stdout_whole(std::string_view bytes);

}  // namespace cvsb::platform
