/*
 * Checks, outside Windows, where config_dir puts the per-user folder: under an absolute
 * XDG_CONFIG_HOME, otherwise under HOME/.config, always ending in the same two fixed folder names.
 * Each test works in its own mkdtemp folder and changes environment variables through EnvVar,
 * whose destructor restores them.
 */
#include "registry/config_dir.hpp"

// The XDG_CONFIG_HOME and HOME rules of Linux; Windows asks the shell for the
// known folder (tests/platform/windows).
#if !defined(_WIN32)
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/portable.hpp"

namespace cvsb::registry {
namespace {
namespace fs = std::filesystem;

// Sets or unsets an environment variable for one test and restores it afterwards.
class EnvVar {
public:
    // Keeps the earlier value, if there is one, before changing it; a null value unsets the
    // variable.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) cvsb::testing::set_env(name, value);
        else cvsb::testing::unset_env(name);
    }
    // Restores the earlier value, or unsets the variable, so later tests see the environment as it
    // was.
    ~EnvVar() {
        if (old_) cvsb::testing::set_env(name_, old_->c_str());
        else cvsb::testing::unset_env(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class ConfigDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place and returns the buffer, which is copied into root_
        // before the buffer leaves scope.
        char tmpl[] = "/tmp/cvsb-configdir-XXXXXX";
        root_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

unsigned mode_of(const fs::path& p) {
    struct stat sb {};
    ::stat(p.c_str(), &sb);
    // Keeps the set-id and sticky bits too, so 0700 means owner-only and nothing else.
    return sb.st_mode & 07777;
}

TEST_F(ConfigDir, UsesAbsoluteXdgConfigHomeAndCreatesPrivateFolderEveryCall) {
    EnvVar xdg("XDG_CONFIG_HOME", (root_ / "cfg").c_str());
    auto dir = config_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().chain_text();
    EXPECT_EQ(*dir, root_ / "cfg" / "Corvella" / "Sonobridge");
    EXPECT_EQ(mode_of(*dir), 0700u);

    // Removing the folder and asking again shows that every call creates the folder, not only the
    // first.
    fs::remove_all(root_ / "cfg");
    auto again = config_dir();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(fs::is_directory(*again));
}

TEST_F(ConfigDir, FallsBackToHomeConfigWhenXdgIsRelativeOrUnset) {
    EnvVar home("HOME", root_.c_str());
    // An unset, an empty and a relative XDG_CONFIG_HOME are all ignored in favour of HOME.
    for (const char* xdg_value : {static_cast<const char*>(nullptr), "", "relative/cfg"}) {
        EnvVar xdg("XDG_CONFIG_HOME", xdg_value);
        auto dir = config_dir();
        ASSERT_TRUE(dir.ok()) << (xdg_value ? xdg_value : "(unset)");
        EXPECT_EQ(*dir, root_ / ".config" / "Corvella" / "Sonobridge");
    }
}

TEST_F(ConfigDir, ReportsMissingFolderAndCreationFailure) {
    {
        EnvVar xdg("XDG_CONFIG_HOME", nullptr);
        EnvVar home("HOME", nullptr);
        auto dir = config_dir();
        ASSERT_FALSE(dir.ok());
        EXPECT_EQ(dir.error().chain_text(), "no per-user config directory on this OS");
    }
    std::ofstream(root_ / "plainfile") << "x";
    EnvVar xdg("XDG_CONFIG_HOME", (root_ / "plainfile").c_str());
    auto dir = config_dir();
    ASSERT_FALSE(dir.ok());
    // A regular file where a folder should be makes creation fail. The error names the full target
    // path and carries the OS cause as a second link.
    EXPECT_EQ(dir.error().message(), "create config dir " + (root_ / "plainfile/Corvella/Sonobridge").string());
    EXPECT_EQ(dir.error().chain().size(), 2u);
}

}  // namespace
}  // namespace cvsb::registry

#endif  // !_WIN32
