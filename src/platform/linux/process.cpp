#include "platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace cvsb::platform {

int current_pid() { return static_cast<int>(::getpid()); }

std::vector<std::string> command_line_args(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

Result<std::string> current_exe() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return os_error(errno);
    if (static_cast<size_t>(n) >= buf.size()) return os_error(ENAMETOOLONG);
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::vector<std::string> environment_without(std::string_view drop) {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (name == drop) continue;
        out.emplace_back(entry);
    }
    return out;
}

Result<int> spawn_process(const std::string& exe, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Only the standard handles pass to the child, whatever a library left
    // without close-on-exec (a listener or a lock would outlive us there).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts with no blocked signals and default actions for the ones
    // a parent commonly blocks or ignores (masks and ignores survive exec).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return os_error(rc);
    return static_cast<int>(pid);
}

bool wait_for_other_runs_to_end(const std::string& exe, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string self = std::to_string(::getpid());
    for (;;) {
        bool running = false;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end && !running;
             it.increment(ec)) {
            const std::string pid = it->path().filename().string();
            if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code link_ec;
            std::string target = std::filesystem::read_symlink(it->path() / "exe", link_ec).string();
            if (target.ends_with(" (deleted)")) target.resize(target.size() - 10);
            running = !link_ec && target == exe;
        }
        if (!running) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // No handle to wait on for a process that is not our child: look again shortly.
        ::usleep(100 * 1000);
    }
}

void exit_process_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace cvsb::platform
