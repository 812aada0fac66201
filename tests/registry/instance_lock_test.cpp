#include "registry/instance_lock.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/portable.hpp"

namespace cvsb::registry {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

class InstanceLock : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = cvsb::testing::make_temp_dir("cvsb-lock-");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Virtual time; `on_sleep` runs after each pause with the number of pauses so
    // far and says whether a stop was requested during it.
    LockClock clock(std::function<bool(int)> on_sleep = {}) {
        auto now = std::make_shared<steady_clock::time_point>();
        return LockClock{[now] { return *now; },
                         [this, now, on_sleep](milliseconds d) {
                             EXPECT_EQ(d, milliseconds(300));
                             *now += d;
                             ++sleeps_;
                             return on_sleep ? on_sleep(sleeps_) : false;
                         }};
    }
    // Another holder: a separate open file description in this process conflicts too.
    platform::LockedFile hold() {
        auto held = platform::try_lock_file(dir_ / "instance.lock");
        EXPECT_TRUE(held.ok() && held->has_value());
        return std::move(**held);
    }

    fs::path dir_;
    int sleeps_ = 0;
};

TEST_F(InstanceLock, FreeLockIsTakenAtOnceAndKeptUntilClosed) {
    auto lock = acquire_instance_lock(dir_, clock());
    ASSERT_TRUE(lock.ok()) << lock.error().chain_text();
    ASSERT_EQ(lock->outcome, registry::InstanceLock::Outcome::Taken);
    EXPECT_EQ(sleeps_, 0);
    EXPECT_TRUE(fs::exists(dir_ / "instance.lock"));

    auto second = platform::try_lock_file(dir_ / "instance.lock");
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value());
    lock->file.close();
    auto third = platform::try_lock_file(dir_ / "instance.lock");
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third->has_value());
}

TEST_F(InstanceLock, HeldLockIsRetriedEvery300msForSixSecondsThenGivenUp) {
    auto holder = hold();
    auto lock = acquire_instance_lock(dir_, clock());
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(lock->outcome, registry::InstanceLock::Outcome::HeldElsewhere);
    EXPECT_FALSE(lock->file.is_open());
    EXPECT_EQ(sleeps_, 20);  // 21 attempts, the last at the 6 s deadline
}

TEST_F(InstanceLock, LockReleasedDuringTheRetriesIsTaken) {
    std::optional<platform::LockedFile> holder = hold();
    // The holder hears of each failed attempt before its pause (the service asks
    // it to show its window then), and of none once the lock is taken.
    std::vector<int> held_at;
    auto lock = acquire_instance_lock(dir_, clock([&](int n) {
                                          if (n == 5) holder.reset();
                                          return false;
                                      }),
                                      [&] { held_at.push_back(sleeps_); });
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(lock->outcome, registry::InstanceLock::Outcome::Taken);
    EXPECT_EQ(sleeps_, 5);
    EXPECT_EQ(held_at, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(InstanceLock, StopRequestDuringTheRetriesEndsThemAtOnce) {
    auto holder = hold();
    auto lock = acquire_instance_lock(dir_, clock([](int n) { return n == 3; }));
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(lock->outcome, registry::InstanceLock::Outcome::Stopped);
    EXPECT_FALSE(lock->file.is_open());
    EXPECT_EQ(sleeps_, 3);
}

// The import asks whether a program runs: one look, leaving the lock free.
TEST_F(InstanceLock, HeldIsToldWithoutKeepingTheLock) {
    EXPECT_FALSE(instance_lock_held(dir_));
    EXPECT_FALSE(instance_lock_held(dir_)) << "the first look released what it took";
    {
        auto holder = hold();
        EXPECT_TRUE(instance_lock_held(dir_));
    }
    EXPECT_FALSE(instance_lock_held(dir_ / "gone")) << "no folder: nobody runs there";
}

TEST_F(InstanceLock, UnopenableLockFileIsAnError) {
    auto missing = dir_ / "gone";
    auto lock = acquire_instance_lock(missing, clock());
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().chain_text(),
              "open " + (missing / "instance.lock").string() + ": " + cvsb::testing::missing_folder_text());
    EXPECT_EQ(sleeps_, 0);
}

}  // namespace
}  // namespace cvsb::registry
