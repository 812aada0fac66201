#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace cvsb::platform {
namespace {

TEST(Process, CurrentExeIsThisTestProgram) {
    auto exe = current_exe();
    ASSERT_TRUE(exe.ok()) << exe.error().chain_text();
    EXPECT_EQ(std::filesystem::path(*exe).filename(), "cvsb_tests");
}

TEST(Process, EnvironmentWithoutDropsOnlyTheExactName) {
    ::setenv("CVSB_PROC_TEST_DROP", "1", 1);
    ::setenv("CVSB_PROC_TEST_DROP_NOT", "2", 1);
    auto env = environment_without("CVSB_PROC_TEST_DROP");
    bool dropped_seen = false, kept_seen = false;
    for (const auto& e : env) {
        if (e.rfind("CVSB_PROC_TEST_DROP=", 0) == 0) dropped_seen = true;
        if (e == "CVSB_PROC_TEST_DROP_NOT=2") kept_seen = true;
    }
    EXPECT_FALSE(dropped_seen);
    EXPECT_TRUE(kept_seen);
    ::unsetenv("CVSB_PROC_TEST_DROP");
    ::unsetenv("CVSB_PROC_TEST_DROP_NOT");
}

TEST(Process, SpawnPassesExactlyTheGivenEnvironmentAndArguments) {
    auto dir = std::filesystem::temp_directory_path() / ("cvsb-spawn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto out = dir / "out.txt";
    auto pid = spawn_process("/bin/sh",
                             {"-c", "printf '%s|%s|%s' \"$0\" \"$KEEP\" \"${GONE-unset}\" > \"$OUT\""},
                             {"KEEP=kept", "OUT=" + out.string()});
    ASSERT_TRUE(pid.ok()) << pid.error().chain_text();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "/bin/sh|kept|unset");
    std::filesystem::remove_all(dir);
}

TEST(Process, SpawnedChildInheritsOnlyTheStandardHandles) {
    auto dir = std::filesystem::temp_directory_path() / ("cvsb-spawn-fd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto out = dir / "fds.txt";
    // Deliberately without close-on-exec, and high enough that the listing's own
    // descriptors cannot take its number.
    int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    int leaked = ::dup2(opened, 57);
    ::close(opened);
    ASSERT_EQ(leaked, 57);
    auto pid = spawn_process("/bin/sh", {"-c", "ls /proc/self/fd > \"$OUT\""}, {"OUT=" + out.string()});
    ::close(leaked);
    ASSERT_TRUE(pid.ok()) << pid.error().chain_text();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    std::ifstream in(out);
    std::string fd;
    std::vector<int> fds;
    while (in >> fd) fds.push_back(std::stoi(fd));
    EXPECT_EQ(std::count(fds.begin(), fds.end(), leaked), 0) << "descriptor " << leaked << " leaked";
    std::filesystem::remove_all(dir);
}

TEST(Process, SpawnOfAMissingProgramIsAnOsError) {
    auto pid = spawn_process("/nonexistent/cvsb-no-such-program", {}, {});
    ASSERT_FALSE(pid.ok());
    EXPECT_NE(pid.error().message().find("os error 2"), std::string::npos) << pid.error().message();
}

// The uninstaller's wait: other processes running a program file, by its path.
TEST(Process, WaitForOtherRunsOfAProgramFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("cvsb-runs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto prog = (dir / "corvella-sonobridge").string();
    std::filesystem::copy_file("/bin/sleep", prog);
    EXPECT_TRUE(wait_for_other_runs_to_end(prog, std::chrono::milliseconds(0))) << "none runs";
    auto pid = spawn_process(prog, {"30"}, {});
    ASSERT_TRUE(pid.ok()) << pid.error().chain_text();
    // Until the child has become the program, it runs this test's file.
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) seen = !wait_for_other_runs_to_end(prog, std::chrono::milliseconds(10));
    EXPECT_TRUE(seen) << "the running copy is seen";
    EXPECT_TRUE(wait_for_other_runs_to_end("/bin/sleep", std::chrono::milliseconds(0))) << "another file is not ours";
    ::kill(*pid, SIGTERM);
    EXPECT_TRUE(wait_for_other_runs_to_end(prog, std::chrono::seconds(20))) << "it ended";
    int status = 0;
    ::waitpid(*pid, &status, 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cvsb::platform
