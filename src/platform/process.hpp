// Processes: our own pid and executable, the environment, starting a program
// with an edited environment, waiting for other runs of our program file to
// end, and ending the process at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace cvsb::platform {

int current_pid();
// The command line's arguments, the program's own path first, as UTF-8: argv as
// it is on Linux; on Windows the wide command line (CommandLineToArgvW).
std::vector<std::string> command_line_args(int argc, char** argv);
// The running program's own executable path (/proc/self/exe, GetModuleFileNameW); errors read
// "<os text> (os error N)".
Result<std::string> current_exe();
// The process environment as "NAME=value" entries, less every entry for `drop`.
std::vector<std::string> environment_without(std::string_view drop);
// Removes the variable `name` from our environment (and from what children get).
void remove_env(std::string_view name);
// Starts `exe` with the given arguments after argv[0] (the path itself) and
// exactly `env`; the child keeps our working directory and standard handles
// (descriptors 0-2) and inherits no other descriptor or handle.
// On Windows the child may also bring a window to the foreground where we could
// (AllowSetForegroundWindow): a window it shows comes up with the keyboard.
// Returns the child's pid; never waits for it. Errors read "<os text> (os error N)".
Result<int> spawn_process(const std::string& exe, const std::vector<std::string>& args,
                          const std::vector<std::string>& env);
// Waits until no other process runs the program file `exe` (compared as the
// system compares file names; on Windows its console twin too, the .com beside
// an .exe or the other way round), at most `limit`; true when none does by then.
bool wait_for_other_runs_to_end(const std::string& exe, std::chrono::milliseconds limit);
// True once the process `pid` has ended, or when there is no such process; a
// child of ours that has ended is reaped. A pid is only looked at while its
// process may still run (seconds), so reuse of the number does not matter here.
bool process_has_ended(int pid);
// Waits until the process `pid` has ended, at most `timeout`; true when it has
// (or there is no such process).
bool wait_for_process_end(int pid, std::chrono::milliseconds timeout);
// Flushes standard output and error, then ends the process with `code` without
// running destructors or exit handlers (other threads may still use them).
[[noreturn]] void exit_process_now(int code);

}  // namespace cvsb::platform
