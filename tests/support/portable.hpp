// What the tests need of the system, the same on Linux and on Windows (under
// Wine): environment variables, throw-away folders and the per-user folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "platform/fs.hpp"
#include "platform/known_folders.hpp"

namespace cvsb::testing {

// Sets (or, with nullptr, removes) an environment variable of this process.
// Windows cannot hold an empty value: there the empty text removes it.
inline void set_env(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value ? value : "");
#else
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
#endif
}
inline void set_env(const char* name, const std::string& value) { set_env(name, value.c_str()); }
inline void unset_env(const char* name) { set_env(name, nullptr); }

// A new empty folder under the system's temporary folder.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
    static thread_local std::mt19937_64 rng(std::random_device{}());
    for (;;) {
        auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(rng() % 100000000000ull));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) return dir;
    }
}

// The system's error text (with its code) for a missing file, and for a file in
// a missing folder: one text on Linux, two on Windows (codes 2 and 3).
inline std::string missing_file_text() {
    return platform::read_file(std::filesystem::temp_directory_path() / "cvsb-surely-missing.file")
        .error()
        .message();
}
inline std::string missing_folder_text() {
    return platform::read_file(std::filesystem::temp_directory_path() / "cvsb-surely-missing" / "x")
        .error()
        .message();
}

// A file that is no regular file and would block a plain read: a FIFO without a
// writer made at `path` on Linux; the NUL device on Windows (`path` unused).
inline std::filesystem::path special_file(const std::filesystem::path& path) {
#if defined(_WIN32)
    (void)path;
    return "NUL";
#else
    if (::mkfifo(path.c_str(), 0600) != 0) return {};
    return path;
#endif
}

// Points the roaming application-data folder (where the per-user folder
// "Corvella/Sonobridge" lies) at `root` for the object's life: XDG_CONFIG_HOME on
// Linux, the platform's override on Windows.
class ScopedRoamingDir {
public:
    explicit ScopedRoamingDir(const std::filesystem::path& root) {
#if defined(_WIN32)
        platform::override_roaming_app_data_dir(root);
#else
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
        set_env("XDG_CONFIG_HOME", root.c_str());
#endif
    }
    ~ScopedRoamingDir() {
#if defined(_WIN32)
        platform::override_roaming_app_data_dir(std::nullopt);
#else
        set_env("XDG_CONFIG_HOME", old_ ? old_->c_str() : nullptr);
#endif
    }
    ScopedRoamingDir(const ScopedRoamingDir&) = delete;
    ScopedRoamingDir& operator=(const ScopedRoamingDir&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace cvsb::testing
