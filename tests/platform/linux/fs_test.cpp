#include "platform/fs.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/random.hpp"

namespace cvsb::platform {
namespace {

namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("cvsb-fs-" + random_hex(6));
        ASSERT_TRUE(create_dir_all(dir_, 0700).ok());
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(FsTest, MissingAndExistingFilesCarryTheirErrorCode) {
    auto missing = read_file(dir_ / "nothing");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrorCode::not_found));
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    ASSERT_TRUE(write_file_atomic(dir_ / "a", "A", 0600).ok());
    ASSERT_TRUE(write_file_atomic(dir_ / "b", "B", 0600).ok());
    auto taken = rename_noreplace(dir_ / "a", dir_ / "b");
    ASSERT_FALSE(taken.ok());
    EXPECT_TRUE(taken.error().is(ErrorCode::already_exists));
    EXPECT_EQ(*read_file(dir_ / "b"), "B");

    auto not_dir = create_dir_all(dir_ / "a" / "sub");
    ASSERT_FALSE(not_dir.ok());
    EXPECT_TRUE(not_dir.error().is(ErrorCode::other));
}

TEST_F(FsTest, OnlyTheAtomicWritersLeftoversAreRemoved) {
    ASSERT_TRUE(write_file_atomic(dir_ / "store.json", "{}", 0600).ok());
    for (const auto& entry : fs::directory_iterator(dir_)) EXPECT_EQ(entry.path().filename(), "store.json");

    const char* leftovers[] = {".tmp-0123456789abcdef", ".tmp-ffffffffffffffff"};
    const char* kept[] = {".tmp-0123456789ABCDEF", ".tmp-0123456789abcde", ".tmp-0123456789abcdef0", "tmp-0123456789abcdef",
                          ".tmp-0123456789abcdeg"};
    for (const char* name : leftovers) ASSERT_TRUE(write_file_atomic(dir_ / name, "x", 0600).ok());
    for (const char* name : kept) ASSERT_TRUE(write_file_atomic(dir_ / name, "x", 0600).ok());
    fs::create_directory(dir_ / ".tmp-aaaaaaaaaaaaaaaa");  // not a file: left alone

    EXPECT_EQ(remove_atomic_write_leftovers(dir_), 2u);
    for (const char* name : leftovers) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    for (const char* name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_TRUE(fs::exists(dir_ / ".tmp-aaaaaaaaaaaaaaaa"));
    EXPECT_TRUE(fs::exists(dir_ / "store.json"));
    EXPECT_EQ(remove_atomic_write_leftovers(dir_ / "missing"), 0u);
}

}  // namespace
}  // namespace cvsb::platform
