#include "platform/dialog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <thread>

extern char** environ;

namespace cvsb::platform {
namespace {

// A path is at most a few KiB; anything beyond this is not one.
constexpr std::size_t kMaxPickedPathBytes = 64 * 1024;

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

struct ZenityRun {
    bool ok = false;  // zenity ran and ended with status 0 (OK, or a file chosen)
    std::string out;  // its standard output, when captured
};

// A running zenity another thread may end: its pid until it has been reaped.
struct ZenityWatch {
    std::mutex mutex;
    pid_t pid = 0;
    bool reaped = false;
    bool cancelled = false;

    void cancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
        // Never after the reaping: the pid could belong to another process by then.
        if (pid > 0 && !reaped) ::kill(pid, SIGTERM);
    }
};

// Runs zenity and waits for it; with `capture`, its standard output is read
// through a pipe (the only descriptor it gets beyond our standard ones). With a
// `watch`, another thread can end it.
ZenityRun run_zenity(const std::vector<std::string>& args, bool capture, ZenityWatch* watch = nullptr) {
    ZenityRun run;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);

    // The service blocks SIGINT/SIGTERM for its own threads; the dialog must not
    // inherit that, or Ctrl-C and kill could not close it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "zenity", &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) ::close(pipe_fds[1]);
    if (rc != 0) {
        if (capture) ::close(pipe_fds[0]);
        return run;
    }
    if (watch) {
        std::lock_guard lock(watch->mutex);
        watch->pid = pid;
        if (watch->cancelled) ::kill(pid, SIGTERM);
    }
    if (capture) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Keep reading past the cap so zenity never blocks on a full pipe.
            if (run.out.size() + static_cast<std::size_t>(n) <= kMaxPickedPathBytes) {
                run.out.append(buf, static_cast<std::size_t>(n));
            } else {
                run.out.clear();
                capture = false;
            }
        }
        ::close(pipe_fds[0]);
    }
    if (watch) {
        // Wait for the end without reaping, so a cancel meanwhile still names zenity.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(watch->mutex);
        watch->reaped = true;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return run;
    }
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

std::vector<std::string> file_selection_args(const std::string& title, const std::vector<FileFilter>& filters) {
    std::vector<std::string> args = {"zenity", "--file-selection", "--title=" + title};
    for (const FileFilter& f : filters) {
        std::string arg = "--file-filter=" + f.name + " |";
        for (const auto& p : f.patterns) arg += " " + p;
        args.push_back(std::move(arg));
    }
    return args;
}

std::optional<std::filesystem::path> picked_path(ZenityRun run) {
    if (!run.ok) return std::nullopt;
    // zenity ends the path with one line feed.
    if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    if (run.out.empty()) return std::nullopt;
    return std::filesystem::path(run.out);
}

// zenity on a thread that waits for it; dropping the dialog ends zenity.
class ZenityDialog final : public FileDialog {
public:
    ZenityDialog(std::vector<std::string> args, std::function<void()> on_done) {
        thread_ = std::thread([this, args = std::move(args), on_done = std::move(on_done)] {
            DialogOutcome got{picked_path(run_zenity(args, true, &watch_))};
            {
                std::lock_guard lock(mutex_);
                outcome_ = std::move(got);
            }
            if (on_done && !closing_) on_done();
        });
    }
    ~ZenityDialog() override {
        closing_ = true;
        watch_.cancel();
        thread_.join();
    }
    std::optional<DialogOutcome> outcome() override {
        std::lock_guard lock(mutex_);
        return outcome_;
    }

private:
    std::atomic<bool> closing_{false};
    ZenityWatch watch_;
    std::mutex mutex_;
    std::optional<DialogOutcome> outcome_;
    std::thread thread_;
};

// A dialog that could not be shown: cancelled from the start.
class NoDialog final : public FileDialog {
public:
    std::optional<DialogOutcome> outcome() override { return DialogOutcome{}; }
};

}  // namespace

void show_info_message(const std::string& title, const std::string& text) {
    if (has_display() &&
        run_zenity({"zenity", "--info", "--no-markup", "--title=" + title, "--text=" + text}, false).ok) {
        return;
    }
    std::string out = text + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

bool show_error_message(const std::string& title, const std::string& text) {
    return has_display() &&
           run_zenity({"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + text}, false).ok;
}

std::unique_ptr<FileDialog> open_file_dialog(const std::string& title, const std::vector<FileFilter>& filters,
                                             std::function<void()> on_done) {
    if (!has_display()) return std::make_unique<NoDialog>();
    return std::make_unique<ZenityDialog>(file_selection_args(title, filters), std::move(on_done));
}

}  // namespace cvsb::platform
