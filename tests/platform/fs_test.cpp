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

}  // namespace
}  // namespace cvsb::platform
