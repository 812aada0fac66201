#include "capture/inventory.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "log/logging.hpp"
#include "support/capture_fixture.hpp"
#include "support/log_text.hpp"

namespace cvsb::capture {
namespace {

using namespace capture_test;
using testing::count_of;

TEST(InputInventory, RowsFollowTheProbeAndTheFloatRanges) {
    FakeAudioHost host;
    host.add_device(fake_mic("Mono"));
    FakeDeviceProfile only44;
    only44.name = "Only 44k";
    only44.configs = {fake_f32_range(2, 44100, 44100)};
    host.add_device(only44);
    FakeDeviceProfile int16;
    int16.name = "Int16";
    int16.configs = {platform::ConfigRange{2, 8000, 96000, std::nullopt, platform::SampleFormat::I16}};
    host.add_device(int16);
    FakeDeviceProfile wide;
    wide.name = "Wide";
    wide.configs = {fake_f32_range(2), fake_f32_range(8)};
    host.add_device(wide);
    FakeDeviceProfile unnamed;
    unnamed.configs = {fake_f32_range(1, 8000, 44100)};
    host.add_device(unnamed);
    FakeDeviceProfile broken;
    broken.name = "Broken";
    broken.configs_error = "backend said no";
    host.add_device(broken);
    FakeDeviceProfile empty;
    empty.name = "No ranges";
    host.add_device(empty);
    host.add_device(fake_mic("Mono"));

    auto rows = list_input_devices(host, 48000);
    const std::vector<InputDeviceInfo> expected = {
        {"Mono", std::nullopt, 1, true},
        // Only its rate is wrong: the reason says the rate it runs at.
        {"Only 44k", "device Only 44k doesn't support 1ch @ 48000 Hz F32 — it runs at 44100 Hz", 0, false,
         "44100 Hz"},
        {"Int16", "device Int16 doesn't support 1ch @ 48000 Hz F32", 0, false},
        {"Wide", std::nullopt, 8, true},
        {"<unknown>", "device <unknown> doesn't support 1ch @ 48000 Hz F32 — it runs at 8000–44100 Hz", 0, false,
         "8000–44100 Hz"},
        {"Mono", std::nullopt, 1, true},
    };
    EXPECT_EQ(rows, expected);
}

// A mic at another rate: the reason says, once, how its sound server is set to
// the rate wanted, for the server that runs it.
TEST(InputInventory, AnInputAtAnotherRateSaysHowItsServerSetsTheRate) {
    struct Case {
        platform::SoundServer server;
        std::string fix;  // a part of what follows "it runs at 44100 Hz; "
    };
    const Case cases[] = {
        {platform::SoundServer::PulseAudio, "set default-sample-rate = 48000 in ~/.config/pulse/daemon.conf"},
        {platform::SoundServer::PipeWire, "context.properties = { default.clock.rate = 48000 }"},
        {platform::SoundServer::Windows, "Properties → Advanced → Default Format: 48000 Hz"},
        {platform::SoundServer::Unknown, ""},
    };
    for (const Case& c : cases) {
        FakeAudioHost host;
        FakeDeviceProfile cd;
        cd.name = "Old USB Mic";
        cd.configs = {fake_f32_range(1, 44100, 44100)};
        cd.server = c.server;
        host.add_device(cd);
        const auto rows = list_input_devices(host, 48000);
        ASSERT_EQ(rows.size(), 1u);
        const std::string reason = rows[0].probe_error.value_or("");
        const std::string runs_at = "device Old USB Mic doesn't support 1ch @ 48000 Hz F32 — it runs at 44100 Hz";
        SCOPED_TRACE(reason);
        ASSERT_TRUE(reason.starts_with(runs_at));
        if (c.fix.empty()) {
            EXPECT_EQ(reason, runs_at);
        } else {
            EXPECT_TRUE(reason.starts_with(runs_at + "; "));
            EXPECT_EQ(count_of(reason, c.fix), 1u);
        }
        EXPECT_EQ(rows[0].runs_at, "44100 Hz");
        // A stream opener that wants it gets the same reason.
        auto devices = host.input_devices();
        EXPECT_EQ(find_f32_input_config(*devices->at(0), 1, 48000).error().chain_text(), reason);
    }
}

TEST(InputInventory, EmptyOrFailingEnumerationGivesNoRows) {
    FakeAudioHost host;
    cvsb::logging::start_capture();
    EXPECT_TRUE(list_input_devices(host, 48000).empty());
    EXPECT_EQ(cvsb::logging::end_capture().find("WARN"), std::string::npos);

    host.add_device(fake_mic("Mic"));
    host.fail_enumeration("server gone");
    cvsb::logging::start_capture();
    EXPECT_TRUE(list_input_devices(host, 48000).empty());
    const std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(count_of(log, "WARN"), 1u) << log;
    EXPECT_EQ(count_of(log, "input-device enumeration failed"), 1u) << log;
    EXPECT_NE(log.find("server gone"), std::string::npos) << log;
    EXPECT_EQ(host.streams_built(), 0u);
}

TEST(InputInventory, FindF32ConfigTakesTheFirstQualifyingRange) {
    struct Case {
        std::vector<std::uint16_t> ranges;
        std::uint16_t min_channels;
        std::optional<std::uint16_t> chosen;
    };
    const Case cases[] = {
        {{2, 8}, 2, 2}, {{8, 2}, 2, 8}, {{2, 8}, 4, 8}, {{2, 8}, 9, std::nullopt}, {{1}, 1, 1},
    };
    for (const auto& c : cases) {
        FakeAudioHost host;
        FakeDeviceProfile profile;
        profile.name = "Dev";
        for (auto ch : c.ranges) profile.configs.push_back(fake_f32_range(ch));
        host.add_device(profile);
        auto devices = host.input_devices();
        auto r = find_f32_input_config(*devices->at(0), c.min_channels, 48000);
        if (c.chosen) {
            ASSERT_TRUE(r.ok()) << r.error().chain_text();
            EXPECT_EQ(r->channels, *c.chosen);
            EXPECT_EQ(r->sample_rate, 48000u);
            EXPECT_EQ(r->format, platform::SampleFormat::F32);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().chain_text(), "device Dev doesn't support 9ch @ 48000 Hz F32");
        }
    }
}

TEST(InputInventory, SourceThatHoldsItsSamplesTooLongIsNotUsable) {
    struct Case {
        std::uint32_t block_frames;
        const char* reason;  // none: usable
    };
    const Case cases[] = {
        {96000, "2 s"},  // a PulseAudio sine source's fixed latency
        {72000, "1.5 s"},
        {14400, "300 ms"},
        {12000, nullptr},  // exactly the longest block that fits
        {1024, nullptr},
    };
    for (const auto& c : cases) {
        FakeAudioHost host;
        FakeDeviceProfile blocky = fake_mic("Blocky");
        blocky.configs[0].buffer_size = platform::BufferSizeRange{c.block_frames, c.block_frames};
        host.add_device(blocky);
        const auto rows = list_input_devices(host, 48000);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].max_channels, 1) << c.block_frames;
        if (!c.reason) {
            EXPECT_TRUE(rows[0].usable) << c.block_frames << ": " << rows[0].probe_error.value_or("");
            continue;
        }
        EXPECT_FALSE(rows[0].usable) << c.block_frames;
        EXPECT_EQ(rows[0].probe_error, "device Blocky delivers its samples in " + std::string(c.reason) +
                                           " blocks; the live analysis needs them at least every 250 ms");
        EXPECT_EQ(rows[0].runs_at, std::nullopt) << "it runs at the right rate";
        // Nothing is opened to find out, and the capture refuses it in the same words.
        EXPECT_EQ(host.streams_built(), 0u);
        logging::start_capture();
        EXPECT_FALSE(start_capture(host, multi(1)).ok());
        const std::string log = logging::end_capture();
        EXPECT_NE(log.find("mic failed to open — skipping device=\"Blocky\" error=" + *rows[0].probe_error),
                  std::string::npos)
            << log;
        EXPECT_EQ(host.streams_built(), 0u);
    }
}

TEST(InputInventory, ConfigListingFailureAndLookupByName) {
    FakeAudioHost host;
    FakeDeviceProfile broken;
    broken.name = "Broken";
    broken.configs_error = "backend said no";
    auto broken_id = host.add_device(broken);
    auto first = host.add_device(fake_mic("Twin", 1));
    host.add_device(fake_mic("Twin", 2));

    auto devices = host.input_devices();
    auto r = find_f32_input_config(*devices->at(broken_id), 1, 48000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain_text(), "query configs for Broken: backend said no");

    auto found = find_input_device_by_name(host, "Twin");
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_EQ(find_f32_input_config(**found, 1, 48000)->channels, 1);  // the first of the two
    (void)first;
    auto miss = find_input_device_by_name(host, "Broken");  // no configurations: passed over
    ASSERT_TRUE(miss.ok());
    EXPECT_EQ(*miss, nullptr);
    EXPECT_EQ(err_no_input_device_named("a \"b\"\\\n").message(), "no input device named \"a \\\"b\\\"\\\\\\n\"");
    // C1 controls are escaped too, so a device name cannot drive a terminal.
    EXPECT_EQ(err_no_input_device_named("x\xC2\x9By").message(), "no input device named \"x\\u{9b}y\"");
}

}  // namespace
}  // namespace cvsb::capture
