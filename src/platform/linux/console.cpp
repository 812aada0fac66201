#include "platform/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace cvsb::platform {
namespace {

void write_whole(std::FILE* stream, std::string_view bytes) {
    flockfile(stream);
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
    funlockfile(stream);
}

}  // namespace

void attach_parent_console() {}
void restore_console() {}

void write_stdout_whole(std::string_view bytes) { write_whole(stdout, bytes); }
void write_stderr_whole(std::string_view bytes) { write_whole(stderr, bytes); }

bool stdout_shows_colour() { return ::isatty(STDOUT_FILENO) == 1; }

bool stderr_is_seen() {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;  // closed
    if (::isatty(STDERR_FILENO) == 1) return true;
    // Redirected on purpose (a shell, a script, a test): somebody reads it. A
    // desktop launcher gives /dev/null or the journal's socket instead.
    return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
}

}  // namespace cvsb::platform
