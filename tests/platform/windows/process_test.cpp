// Processes on Windows: our own executable, the environment as UTF-8 without the
// dropped variable (names compare without case), and relaunching a program.
#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/portable.hpp"

namespace cvsb::platform {
namespace {

TEST(WindowsProcess, OwnExecutableAndArguments) {
    auto exe = current_exe();
    ASSERT_TRUE(exe.ok()) << exe.error().chain_text();
    EXPECT_TRUE(exe->ends_with("cvsb_tests.exe")) << *exe;
    auto args = command_line_args(0, nullptr);
    ASSERT_FALSE(args.empty());
    EXPECT_TRUE(args[0].ends_with("cvsb_tests.exe")) << args[0];
    EXPECT_EQ(current_pid(), static_cast<int>(GetCurrentProcessId()));
}

TEST(WindowsProcess, EnvironmentWithoutOneVariableInEveryLetterCase) {
    SetEnvironmentVariableW(L"CVSB_PROC_TEST_DROP", L"1");
    SetEnvironmentVariableW(L"CVSB_PROC_TEST_KEEP", L"\u00e9t\u00e9");
    auto env = environment_without("cvsb_proc_test_drop");
    SetEnvironmentVariableW(L"CVSB_PROC_TEST_DROP", nullptr);
    SetEnvironmentVariableW(L"CVSB_PROC_TEST_KEEP", nullptr);
    auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
    EXPECT_FALSE(std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("CVSB_PROC_TEST_DROP="); }));
    EXPECT_TRUE(has("CVSB_PROC_TEST_KEEP=\xc3\xa9t\xc3\xa9"));
}

TEST(WindowsProcess, SpawnStartsTheProgramWithTheGivenArgumentsAndEnvironment) {
    const auto dir = testing::make_temp_dir("cvsb-winproc-");
    const auto out = dir / "out.txt";
    // cmd echoes a variable of the given environment into a file named by an argument.
    std::vector<std::string> env = environment_without("CVSB_SPAWN_SEEN");
    env.push_back("CVSB_SPAWN_SEEN=yes");
    const std::string cmd = "C:\\windows\\system32\\cmd.exe";
    auto pid = spawn_process(cmd, {"/c", "echo %CVSB_SPAWN_SEEN%>" + out.string()}, env);
    ASSERT_TRUE(pid.ok()) << pid.error().chain_text();
    EXPECT_GT(*pid, 0);
    for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) Sleep(25);
    Sleep(100);
    std::string text;
    if (auto f = std::fopen(out.string().c_str(), "rb")) {
        char buf[64];
        text.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
    }
    EXPECT_EQ(text.substr(0, 3), "yes") << text;
    auto missing = spawn_process((dir / "none.exe").string(), {}, env);
    EXPECT_FALSE(missing.ok());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// What a restart looks at: whether the copy it started has ended, and (in the
// copy) when the program that started it is gone.
TEST(WindowsProcess, EndedProcessesAreSeenAsEnded) {
    auto pid = spawn_process("C:\\windows\\system32\\cmd.exe", {"/c", "exit 0"}, environment_without("CVSB_NONE"));
    ASSERT_TRUE(pid.ok()) << pid.error().chain_text();
    EXPECT_TRUE(wait_for_process_end(*pid, std::chrono::seconds(30)));
    EXPECT_TRUE(process_has_ended(*pid));
    EXPECT_FALSE(process_has_ended(current_pid())) << "this process runs";
    EXPECT_FALSE(wait_for_process_end(current_pid(), std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace cvsb::platform
