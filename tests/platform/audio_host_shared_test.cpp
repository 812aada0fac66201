#include "platform/audio_host_shared.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvsb::platform {
namespace {

using namespace std::chrono_literals;

TEST(AudioHostShared, AnInputOffersItsOwnFormatOnlyAsFloat) {
    EXPECT_EQ(own_format_configs(4, 48000),
              (std::vector<ConfigRange>{{4, 48000, 48000, std::nullopt, SampleFormat::F32}}));
    EXPECT_EQ(own_format_configs(1, 44100),
              (std::vector<ConfigRange>{{1, 44100, 44100, std::nullopt, SampleFormat::F32}}));
    EXPECT_TRUE(own_format_configs(0, 48000).empty());
    EXPECT_TRUE(own_format_configs(2, 0).empty());
}

TEST(AudioHostShared, FramesLastTheirCountOverTheRateWithoutOverflow) {
    EXPECT_EQ(frames_to_ns(48000, 48000), 1s);
    EXPECT_EQ(frames_to_ns(1, 48000), 20833ns);
    EXPECT_EQ(frames_to_ns(480, 48000), 10ms);
    EXPECT_EQ(frames_to_ns(5, 0), 0ns);
    // A year of frames: 48000 x 3.15e7 x 1e9 would not fit in 64 bits at once.
    EXPECT_EQ(frames_to_ns(48000ULL * 86400 * 365 + 24000, 48000), 86400s * 365 + 500ms);
}

TEST(AudioHostShared, StreamsShareOneObjectWhileAnyLivesAndWhileItServes) {
    struct Thing {
        int id;
        bool serves = true;
    };
    SharedWhileStreamsLive<Thing> slot;
    int opened = 0;
    auto open = [&]() -> Result<std::shared_ptr<Thing>> { return std::make_shared<Thing>(Thing{++opened}); };
    auto serves = [](Thing& t) { return t.serves; };

    auto a = slot.acquire(open, serves);
    auto b = slot.acquire(open, serves);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get()) << "one object while any holder lives";
    (*a)->serves = false;
    auto c = slot.acquire(open, serves);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->id, 2) << "one that no longer serves is replaced";
    a = Error("gone");
    b = Error("gone");
    c = Error("gone");
    auto d = slot.acquire(open, serves);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->id, 3) << "a new one once every holder is gone";
    auto failing = slot.acquire([]() -> Result<std::shared_ptr<Thing>> { return Error("no server"); },
                                [](Thing&) { return false; });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message(), "no server");
}

}  // namespace
}  // namespace cvsb::platform
