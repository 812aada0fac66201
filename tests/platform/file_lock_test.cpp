// The lock that the running program holds and hands over on a restart: given up
// without closing the file, another opener takes it, and it comes back once
// that one has let go, without opening the file again.
#include "platform/file_lock.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/portable.hpp"

namespace cvsb::platform {
namespace {
namespace fs = std::filesystem;

TEST(FileLock, UnlockHandsTheLockToAnotherOpenerAndRelockTakesItBack) {
    const fs::path dir = testing::make_temp_dir("cvsb-lock-handover-");
    const fs::path path = dir / "instance.lock";
    auto first = try_lock_file(path);
    ASSERT_TRUE(first.ok() && first->has_value());
    LockedFile ours = std::move(**first);

    ours.unlock();
    auto successor = try_lock_file(path);
    ASSERT_TRUE(successor.ok()) << successor.error().chain_text();
    ASSERT_TRUE(successor->has_value()) << "given up: another opener takes it";
    auto look = ours.relock();
    ASSERT_TRUE(look.ok()) << look.error().chain_text();
    EXPECT_FALSE(*look) << "held by the other opener";

    (*successor)->close();
    look = ours.relock();
    ASSERT_TRUE(look.ok()) << look.error().chain_text();
    EXPECT_TRUE(*look) << "ours again";
    auto third = try_lock_file(path);
    ASSERT_TRUE(third.ok());
    EXPECT_FALSE(third->has_value());

    ours.close();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace cvsb::platform
