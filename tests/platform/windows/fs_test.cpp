// What only Windows shows of the file primitives (the shared contract is
// tests/platform/fs_test.cpp): names on disk in UTF-16, whole-file writes that
// wait out a scanner holding the target, and devices as no regular files.
#include "platform/fs.hpp"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/portable.hpp"
#include "util/utf8.hpp"

namespace cvsb::platform {
namespace {
namespace fs = std::filesystem;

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

TEST_F(WindowsFs, DevicesAreNoRegularFiles) {
    auto r = read_regular_file("NUL", 100);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrorCode::not_regular_file)) << r.error().chain_text();
}

}  // namespace
}  // namespace cvsb::platform
