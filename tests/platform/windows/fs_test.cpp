// The Windows file primitives: UTF-8 paths with non-ASCII names, whole-file
// writes that wait out a scanner holding the target, and what counts as a
// regular file.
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

TEST_F(WindowsFs, NonAsciiFoldersAndFilesRoundTrip) {
    // A user name, a folder and a file name outside ASCII (Latin, Greek, CJK).
    const fs::path dir = root_ / utf8::to_path("José Müller") / utf8::to_path("Μικρόφωνα");
    ASSERT_TRUE(create_dir_all(dir).ok());
    const fs::path file = dir / utf8::to_path("校准 é.json");
    ASSERT_TRUE(write_file_atomic(file, "{\"k\":1}").ok());
    // The name on disk is the UTF-16 of the UTF-8 text, not its bytes.
    EXPECT_TRUE(fs::exists(dir / L"\u6821\u51c6 \u00e9.json"));
    EXPECT_EQ(file.string(), dir.string() + "\\\xe6\xa0\xa1\xe5\x87\x86 \xc3\xa9.json");
    auto back = read_file(file);
    ASSERT_TRUE(back.ok()) << back.error().chain_text();
    EXPECT_EQ(*back, "{\"k\":1}");
    auto regular = read_regular_file(file, 100);
    ASSERT_TRUE(regular.ok());
    EXPECT_EQ(*regular, "{\"k\":1}");
    EXPECT_TRUE(path_exists(file));
    EXPECT_EQ(remove_file(file).ok() && *remove_file(dir / "none"), false);
    EXPECT_FALSE(path_exists(file));
}

TEST_F(WindowsFs, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    const fs::path file = root_ / "store.json";
    ASSERT_TRUE(write_file_atomic(file, "first, longer content").ok());
    ASSERT_TRUE(write_file_atomic(file, "second").ok());
    EXPECT_EQ(*read_file(file), "second");
    for (const auto& e : fs::directory_iterator(root_)) EXPECT_EQ(e.path().filename(), "store.json");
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

TEST_F(WindowsFs, LeftoverTemporaryFilesAreRemovedAndNothingElse) {
    std::ofstream(root_ / ".tmp-0123456789abcdef") << "x";
    std::ofstream(root_ / ".tmp-notours") << "x";
    std::ofstream(root_ / "mic_labels.json") << "x";
    fs::create_directory(root_ / ".tmp-fedcba9876543210");
    EXPECT_EQ(remove_atomic_write_leftovers(root_), 1u);
    EXPECT_FALSE(fs::exists(root_ / ".tmp-0123456789abcdef"));
    EXPECT_TRUE(fs::exists(root_ / ".tmp-notours"));
    EXPECT_TRUE(fs::exists(root_ / ".tmp-fedcba9876543210"));
    EXPECT_EQ(remove_atomic_write_leftovers(root_ / "missing"), 0u);
}

TEST_F(WindowsFs, RenameNoReplaceRefusesAnExistingTarget) {
    std::ofstream(root_ / "a") << "a";
    std::ofstream(root_ / "b") << "b";
    auto refused = rename_noreplace(root_ / "a", root_ / "b");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(ErrorCode::already_exists)) << refused.error().chain_text();
    ASSERT_TRUE(rename_noreplace(root_ / "a", root_ / "c").ok());
    EXPECT_EQ(*read_file(root_ / "c"), "a");
}

TEST_F(WindowsFs, OnlyDiskFilesAreRegular) {
    for (const fs::path& p : {fs::path("NUL"), root_}) {
        auto r = read_regular_file(p, 100);
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_TRUE(r.error().is(ErrorCode::not_regular_file)) << p << ": " << r.error().chain_text();
    }
    auto missing = read_file(root_ / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrorCode::not_found));
    EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace cvsb::platform
