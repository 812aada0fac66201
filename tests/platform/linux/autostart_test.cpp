// The XDG autostart entry: its file, its Exec line, and the entries the desktop skips.
#include "platform/autostart.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/portable.hpp"

namespace cvsb::platform {
namespace {

namespace fs = std::filesystem;

class AutostartFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = cvsb::testing::make_temp_dir("cvsb-autostart-");
        cvsb::testing::set_env("XDG_CONFIG_HOME", (dir_ / "config").string());
        entry_ = dir_ / "config" / "autostart" / "corvella-sonobridge.desktop";
    }
    void TearDown() override {
        cvsb::testing::unset_env("XDG_CONFIG_HOME");
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }
    std::string text() const {
        std::ifstream in(entry_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void plant(const std::string& text) {
        fs::create_directories(entry_.parent_path());
        std::ofstream(entry_) << text;
    }

    fs::path dir_, entry_;
};

TEST_F(AutostartFile, WholeEntryWithTheProgramOnItsExecLine) {
    struct Case {
        const char* program;
        const char* exec;
        const char* try_exec;
    };
    const Case cases[] = {
        {"/usr/bin/corvella-sonobridge", "Exec=/usr/bin/corvella-sonobridge", "TryExec=/usr/bin/corvella-sonobridge"},
        {"/home/u/My Apps/corvella-sonobridge", "Exec=\"/home/u/My Apps/corvella-sonobridge\"",
         "TryExec=/home/u/My Apps/corvella-sonobridge"},
        // Quoted; ", `, $ and \ escaped inside the quotes, then every backslash
        // doubled as a string value's; % doubled as no field code. TryExec is a
        // plain string value.
        {"/tmp/a$b\"c\\d`e%f", "Exec=\"/tmp/a\\\\$b\\\\\"c\\\\\\\\d\\\\`e%%f\"", "TryExec=/tmp/a$b\"c\\\\d`e%f"},
        {"/opt/Ünïcode/corvella-sonobridge", "Exec=/opt/Ünïcode/corvella-sonobridge",
         "TryExec=/opt/Ünïcode/corvella-sonobridge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        ASSERT_TRUE(set_autostart(c.program, true).ok());
        EXPECT_EQ(text(), std::string("[Desktop Entry]\n"
                                      "Type=Application\n"
                                      "Name=Corvella Sonobridge\n"
                                      "Comment=Live acoustic measurement source for the Corvella portal\n") +
                              c.exec + "\n" + c.try_exec +
                              "\n"
                              "Icon=corvella-sonobridge\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n");
        auto entry = read_autostart(c.program);
        ASSERT_TRUE(entry.ok() && entry->has_value());
        EXPECT_EQ((*entry)->program, c.program) << "read back as written";
        EXPECT_TRUE((*entry)->this_program);
    }
    struct stat st {};
    ASSERT_EQ(::stat(entry_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(entry_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a folder it made is the user's";
    for (const auto& e : fs::directory_iterator(entry_.parent_path())) {
        EXPECT_EQ(e.path().filename(), "corvella-sonobridge.desktop") << "no temporary file is left";
    }
}

TEST_F(AutostartFile, APathAnExecLineCannotCarryIsRefused) {
    const auto written = set_autostart("/tmp/new\nline", true);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().chain_text(),
              "write " + entry_.string() + ": the path holds a control character, which an Exec line cannot carry");
    EXPECT_FALSE(fs::exists(entry_));
}

// Entries written by others: what each starts, and the ones the desktop skips.
TEST_F(AutostartFile, EntriesWrittenElsewhere) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const fs::path program = bin / "corvella-sonobridge";
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
    cvsb::testing::set_env("PATH", bin.string() + ":" + path_before);
    struct Case {
        const char* name;
        std::string text;
        bool present;
        std::string named;
        bool ours;
    };
    const Case cases[] = {
        {"a bare command found on PATH", "[Desktop Entry]\nExec=corvella-sonobridge %U\n", true,
         "corvella-sonobridge", true},
        {"quoted, with arguments and spaces around =", "[Desktop Entry]\nExec = \"" + program.string() + "\" --x\n",
         true, program.string(), true},
        {"another program", "[Desktop Entry]\nExec=/opt/else/corvella-sonobridge\n", true,
         "/opt/else/corvella-sonobridge", false},
        {"Exec in another group only", "[Desktop Action x]\nExec=" + program.string() + "\n[Desktop Entry]\nName=x\n",
         true, "", false},
        {"Hidden=true", "[Desktop Entry]\nExec=" + program.string() + "\nHidden=true\n", false, "", false},
        {"turned off in GNOME", "[Desktop Entry]\nExec=" + program.string() + "\nX-GNOME-Autostart-enabled=false\n",
         false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plant(c.text);
        auto entry = read_autostart(program);
        ASSERT_TRUE(entry.ok()) << entry.error().chain_text();
        ASSERT_EQ(entry->has_value(), c.present);
        if (!c.present) continue;
        EXPECT_EQ((*entry)->program, c.named);
        EXPECT_EQ((*entry)->this_program, c.ours);
    }
    cvsb::testing::set_env("PATH", path_before);
}

TEST_F(AutostartFile, FailuresNameThePlaceAndTheCause) {
    // A folder in the entry's place cannot be read.
    fs::create_directories(entry_);
    auto entry = read_autostart("/usr/bin/corvella-sonobridge");
    ASSERT_FALSE(entry.ok());
    EXPECT_EQ(entry.error().chain_text(), "read " + entry_.string() + ": not a regular file");
    fs::remove(entry_);
    // A file in the autostart folder's place.
    fs::remove(entry_.parent_path());
    std::ofstream(entry_.parent_path()) << "x";
    const auto written = set_autostart("/usr/bin/corvella-sonobridge", true);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().chain_text(),
              "create " + entry_.parent_path().string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace cvsb::platform
