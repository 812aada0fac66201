#include "capture/trial_open.hpp"

#include <gtest/gtest.h>

#include "platform/audio_host_fake.hpp"

namespace cvsb::capture {
namespace {

constexpr std::chrono::milliseconds kShortWait{20};

// One trial tells each device apart: samples came, it opened and stayed silent,
// it did not open, or it is not listed; every trial stream is gone afterwards,
// and a name given twice is tried once.
TEST(TrialOpen, TellsWhatANewStreamOnEachDeviceGets) {
    platform::FakeAudioHost host;
    const std::size_t fed = host.add_device(platform::fake_mic("Fed"));
    host.feed_new_streams(fed, true);
    host.add_device(platform::fake_mic("Unlinked"));
    auto broken = platform::fake_mic("Broken");
    broken.build_error = "the audio server did not answer in time";
    host.add_device(broken);
    auto wrong_rate = platform::fake_mic("Wrong rate");
    wrong_rate.configs = {platform::fake_f32_range(1, 44100, 44100)};
    host.add_device(wrong_rate);

    const std::vector<std::string> names = {"Fed", "Unlinked", "Broken", "Wrong rate", "Gone", "Fed"};
    const auto got = trial_open_devices(host, names, util::kCaptureSampleRate, kShortWait);
    EXPECT_EQ(got, (std::vector<TrialOpen>{TrialOpen::Delivers, TrialOpen::Silent, TrialOpen::Fails, TrialOpen::Fails,
                                           TrialOpen::NotListed, TrialOpen::Delivers}));
    EXPECT_EQ(host.streams_built(), 2u) << "one stream per device that could open, the name given twice once";
    EXPECT_EQ(host.streams_running(), 0u) << "the trial leaves no stream behind";
}

TEST(TrialOpen, AServerThatListsNothingOpensNothing) {
    platform::FakeAudioHost host;
    host.add_device(platform::fake_mic("Mic"));
    host.fail_enumeration("connection refused");
    EXPECT_EQ(trial_open_devices(host, {"Mic"}, util::kCaptureSampleRate, kShortWait),
              std::vector<TrialOpen>{TrialOpen::Fails});
    EXPECT_EQ(host.streams_built(), 0u);
    EXPECT_TRUE(trial_open_devices(host, {}, util::kCaptureSampleRate, kShortWait).empty());
}

}  // namespace
}  // namespace cvsb::capture
