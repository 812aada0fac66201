// What only Windows shows of the file primitives (the shared contract is
// tests/platform/fs_test.cpp): names on disk in UTF-16, whole-file writes that
// wait out a scanner holding the target, and devices as no regular files.
#include "platform/fs.hpp"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/append_file.hpp"
#include "platform/file_lock.hpp"
#include "support/portable.hpp"
#include "util/utf8.hpp"

namespace cvsb::platform {
namespace {
namespace fs = std::filesystem;

template <class T>
Status open_status(Result<T> r) {
    if (r.ok()) return {};
    return std::move(r).error();
}

class WindowsFs : public ::testing::Test {
protected:
    void SetUp() override { root_ = testing::make_temp_dir("cvsb-winfs-"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

TEST_F(WindowsFs, NamesOnDiskAreTheUtf16OfTheUtf8Text) {
    const fs::path dir = root_ / util::utf8::to_path("José Müller");
    ASSERT_TRUE(create_dir_all(dir).ok());
    const fs::path file = dir / util::utf8::to_path("校准 é.json");
    ASSERT_TRUE(write_file_atomic(file, "{\"k\":1}").ok());
    // Not the UTF-8 bytes read in the ANSI code page.
    EXPECT_TRUE(fs::exists(root_ / L"Jos\u00e9 M\u00fcller" / L"\u6821\u51c6 \u00e9.json"));
    EXPECT_EQ(file.string(), dir.string() + "\\\xe6\xa0\xa1\xe5\x87\x86 \xc3\xa9.json");
}

TEST_F(WindowsFs, AtomicWriteWaitsOutAReaderThatHoldsTheTargetBriefly) {
    const fs::path file = root_ / "held.json";
    ASSERT_TRUE(write_file_atomic(file, "old").ok());
    // A scanner's open without FILE_SHARE_DELETE: renaming over it fails meanwhile.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread release([h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        CloseHandle(h);
    });
    auto written = write_file_atomic(file, "new");
    release.join();
    ASSERT_TRUE(written.ok()) << written.error().chain_text();
    EXPECT_EQ(*read_file(file), "new");
}

TEST_F(WindowsFs, AtomicWriteThatCannotReplaceFailsAndKeepsTheOldFile) {
    const fs::path file = root_ / "locked.json";
    ASSERT_TRUE(write_file_atomic(file, "old").ok());
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto written = write_file_atomic(file, "new");
    CloseHandle(h);
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(*read_file(file), "old");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
    EXPECT_EQ(entries, 1u) << "the temporary file is removed";
}

// A device or a pipe where the program expects a file of its own: every read
// and every open for writing answers at once with an error (a read of a pipe
// would wait for its writer), and nothing goes into the pipe.
TEST_F(WindowsFs, DevicesAndPipesAreNoRegularFilesForAnyOpen) {
    const std::wstring pipe_name = L"\\\\.\\pipe\\cvsb-fs-test-" + std::to_wstring(GetCurrentProcessId());
    struct Case {
        const char* what;
        std::function<Status(const fs::path&)> open;
    };
    const Case cases[] = {
        {"read", [](const fs::path& p) { return open_status(read_regular_file(p, 100)); }},
        {"trusted read", [](const fs::path& p) { return open_status(read_trusted_file(p, 100)); }},
        {"private read", [](const fs::path& p) { return open_status(read_private_file(p, 100, true)); }},
        {"lock", [](const fs::path& p) { return open_status(try_lock_file(p)); }},
        {"append", [](const fs::path& p) { return open_status(open_append(p)); }},
    };
    for (const auto& c : cases) {
        auto on_nul = c.open("NUL");
        ASSERT_FALSE(on_nul.ok()) << c.what;
        EXPECT_NE(on_nul.error().chain_text().find("not a regular file"), std::string::npos)
            << c.what << ": " << on_nul.error().chain_text();

        // A pipe served here, one instance for each open.
        HANDLE server = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        auto on_pipe = c.open(fs::path(pipe_name));
        EXPECT_FALSE(on_pipe.ok()) << c.what;
        DWORD waiting = 0;
        PeekNamedPipe(server, nullptr, 0, nullptr, &waiting, nullptr);
        EXPECT_EQ(waiting, 0u) << c.what << ": written into the pipe";
        CloseHandle(server);
    }
    EXPECT_TRUE(folder_is_private(root_)) << "the profile's ACL keeps it";
    auto made = make_folder_private(root_);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(*made, std::nullopt) << "no mode to change";
}

}  // namespace
}  // namespace cvsb::platform
