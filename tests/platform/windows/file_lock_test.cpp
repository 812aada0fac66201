// The instance lock on Windows: LockFileEx, exclusive and fail-immediately; only
// a lock held elsewhere counts as held, and closing the handle releases it.
#include "platform/file_lock.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/portable.hpp"
#include "util/utf8.hpp"

namespace cvsb::platform {
namespace {
namespace fs = std::filesystem;

TEST(WindowsFileLock, HeldUntilClosedAndOpenedAgainEachTry) {
    const fs::path dir = testing::make_temp_dir("cvsb-winlock-") / util::utf8::to_path("Ünïcode");
    fs::create_directories(dir);
    const fs::path path = dir / "instance.lock";

    auto first = try_lock_file(path);
    ASSERT_TRUE(first.ok()) << first.error().chain_text();
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE(fs::exists(path));

    // A second handle, even in the same process, finds it held: no error.
    auto second = try_lock_file(path);
    ASSERT_TRUE(second.ok()) << second.error().chain_text();
    EXPECT_FALSE(second->has_value());

    (*first)->close();
    auto third = try_lock_file(path);
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third->has_value());
    EXPECT_EQ(fs::file_size(path), 0u) << "the lock file stays empty";
    third->reset();
    fs::remove_all(dir.parent_path());
}

TEST(WindowsFileLock, AFileThatCannotBeOpenedIsAnErrorNamingThePath) {
    const fs::path dir = testing::make_temp_dir("cvsb-winlock-");
    const fs::path path = dir / "missing-folder" / "instance.lock";
    auto r = try_lock_file(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "open " + path.string());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace cvsb::platform
