// Start at log-in through the system's own entry: what both systems promise.
#include "platform/autostart.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/portable.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace cvsb::platform {
namespace {

namespace fs = std::filesystem;

// A throw-away place for the entry (Linux: XDG_CONFIG_HOME; Windows: a key of
// its own under HKCU) and a program file in a folder whose name has a space.
class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = cvsb::testing::make_temp_dir("cvsb-autostart-");
        cvsb::testing::set_env("XDG_CONFIG_HOME", (dir_ / "config").string());
        key_ = "Software\\CorvellaSonobridgeTests\\" + dir_.filename().string();
        override_autostart_key(key_);
        program_ = dir_ / "Corvella Sonobridge" / "corvella-sonobridge.exe";
        fs::create_directories(program_.parent_path());
        std::ofstream(program_) << "program";
        other_ = dir_ / "old place" / "corvella-sonobridge.exe";
    }
    void TearDown() override {
        override_autostart_key(std::nullopt);
#if defined(_WIN32)
        RegDeleteTreeA(HKEY_CURRENT_USER, key_.c_str());
#endif
        cvsb::testing::unset_env("XDG_CONFIG_HOME");
        fs::remove_all(dir_);
    }

    std::optional<AutostartEntry> read(const fs::path& program) {
        auto entry = read_autostart(program);
        EXPECT_TRUE(entry.ok()) << entry.error().chain_text();
        return entry.ok() ? *entry : std::nullopt;
    }

    fs::path dir_, program_, other_;
    std::string key_;
};

TEST_F(Autostart, OnOffAndAnEntryForAnotherCopy) {
    EXPECT_FALSE(read(program_).has_value()) << "no entry yet";

    ASSERT_TRUE(set_autostart(program_, true).ok());
    auto entry = read(program_);
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->this_program);
    EXPECT_EQ(fs::path(entry->program), program_);
    entry = read(other_);
    ASSERT_TRUE(entry.has_value());
    EXPECT_FALSE(entry->this_program) << "it starts another program file";

    // The program moved: the entry names the old place.
    ASSERT_TRUE(set_autostart(other_, true).ok());
    entry = read(program_);
    ASSERT_TRUE(entry.has_value());
    EXPECT_FALSE(entry->this_program);
    EXPECT_EQ(fs::path(entry->program), other_);
    // Turned on again here, it starts this program instead.
    ASSERT_TRUE(set_autostart(program_, true).ok());
    entry = read(program_);
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->this_program);

    ASSERT_TRUE(set_autostart(program_, false).ok());
    EXPECT_FALSE(read(program_).has_value());
    EXPECT_TRUE(set_autostart(program_, false).ok()) << "off when there is none";
    EXPECT_FALSE(autostart_location().empty());
}

}  // namespace
}  // namespace cvsb::platform
