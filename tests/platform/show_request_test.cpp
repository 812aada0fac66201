// The bells through which a later start asks the running program for its
// window, and the uninstaller asks it to quit.
#include "platform/show_request.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/portable.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace cvsb::platform {
namespace {

namespace fs = std::filesystem;

class ShowRequest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = cvsb::testing::make_temp_dir("cvsb-bell-"); }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<ShowRequestListener> listen(const fs::path& dir) {
        auto listener = ShowRequestListener::start(dir, [this] {
            std::lock_guard lock(mu_);
            ++rings_;
            cv_.notify_all();
        });
        EXPECT_TRUE(listener.ok()) << listener.error().chain_text();
        return listener.ok() ? std::move(listener).value() : nullptr;
    }
    // Waits (bounded, for a loaded machine) until `n` rings have arrived.
    bool heard(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return rings_ >= n; });
    }

    fs::path dir_;
    std::mutex mu_;
    std::condition_variable cv_;
    int rings_ = 0;
};

TEST_F(ShowRequest, RingReachesOnlyTheListenerOfItsFolderWhileItListens) {
    EXPECT_FALSE(ring_show_request(dir_)) << "nobody listens yet";
    auto listener = listen(dir_);
    ASSERT_NE(listener, nullptr);

    const fs::path other = cvsb::testing::make_temp_dir("cvsb-bell-other-");
    EXPECT_FALSE(ring_show_request(other)) << "another folder's program is not asked";
    fs::remove_all(other);

    EXPECT_TRUE(ring_show_request(dir_));
    EXPECT_TRUE(heard(1));
    EXPECT_TRUE(ring_show_request(dir_));
    EXPECT_TRUE(heard(2));

    listener.reset();
    EXPECT_FALSE(ring_show_request(dir_)) << "a stopped listener hears nothing";
    // The next run listens at the same place.
    listener = listen(dir_);
    ASSERT_NE(listener, nullptr);
    EXPECT_TRUE(ring_show_request(dir_));
    EXPECT_TRUE(heard(3));
}

// The quit bell (the uninstaller's) rings beside the show bell: a listener for
// both hears which one rang; one for the show bell alone does not hear a quit.
TEST_F(ShowRequest, QuitAndShowBellsAreToldApart) {
    std::vector<Bell> heard_bells;
    auto both = ShowRequestListener::start(dir_, [&](Bell bell) {
        std::lock_guard lock(mu_);
        heard_bells.push_back(bell);
        ++rings_;
        cv_.notify_all();
    });
    ASSERT_TRUE(both.ok()) << both.error().chain_text();
    EXPECT_TRUE(ring_show_request(dir_, Bell::Quit));
    EXPECT_TRUE(heard(1));
    EXPECT_TRUE(ring_show_request(dir_));
    EXPECT_TRUE(heard(2));
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(heard_bells, (std::vector<Bell>{Bell::Quit, Bell::ShowWindow}));
    }
    both.value().reset();

    auto show_only = listen(dir_);
    ASSERT_NE(show_only, nullptr);
    EXPECT_TRUE(ring_show_request(dir_, Bell::Quit));  // rung, and not heard as a show
    EXPECT_TRUE(ring_show_request(dir_));
    EXPECT_TRUE(heard(3));
    show_only.reset();
    std::lock_guard lock(mu_);
    EXPECT_EQ(rings_, 3);
    EXPECT_EQ(heard_bells.size(), 2u);
}

#if !defined(_WIN32)
// Something else in the bell's place is neither used nor changed.
TEST_F(ShowRequest, PlantedFileOrLinkInTheBellsPlaceIsRefusedAndLeftAlone) {
    const fs::path bell = dir_ / "show_window.fifo";
    const fs::path target = dir_ / "target.txt";
    std::ofstream(target) << "keep";
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "symbolic link" : "regular file");
        fs::remove(bell);
        if (link) {
            fs::create_symlink(target, bell);
        } else {
            std::ofstream(bell) << "keep";
        }
        auto listener = ShowRequestListener::start(dir_, [] {});
        ASSERT_FALSE(listener.ok());
        EXPECT_NE(listener.error().chain_text().find("open " + bell.string()), std::string::npos)
            << listener.error().chain_text();
        EXPECT_FALSE(ring_show_request(dir_));
        std::ifstream in(link ? target : bell);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text, "keep");
    }
}

TEST_F(ShowRequest, BellIsPrivateToTheUser) {
    auto listener = listen(dir_);
    ASSERT_NE(listener, nullptr);
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ / "show_window.fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

}  // namespace
}  // namespace cvsb::platform
