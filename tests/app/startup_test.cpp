#include "app/startup.hpp"

#include <gtest/gtest.h>

#include "app/rebind.hpp"
#include "log/logging.hpp"
#include "platform/audio_host_fake.hpp"
#include "registry/cal_store.hpp"
#include "registry/registry_fixture.hpp"
#include "support/log_text.hpp"

namespace cvsb::app {
namespace {

using platform::FakeAudioHost;
using testing::count_of;
using platform::fake_mic;

class Startup : public testing_support::TempConfig {};

registry::ArrayMember member(std::string name, std::optional<std::string> id = std::nullopt) {
    return registry::ArrayMember{std::move(name), std::move(id), std::nullopt};
}

platform::FakeDeviceProfile broken_mic(std::string name) {
    auto device = fake_mic(std::move(name));
    device.build_error = "device busy";
    return device;
}

TEST_F(Startup, CaptureFallbackChainTakesTheFirstThatOpens) {
    struct Case {
        const char* name;
        std::vector<platform::FakeDeviceProfile> devices;
        std::optional<std::size_t> default_device;
        std::optional<std::vector<registry::ArrayMember>> saved;
        bool opens;
        capture::CaptureTopology topology;
        std::size_t channels;
        bool from_saved;
        std::vector<std::string> logged;
        bool enumeration_breaks = false;  // after the inventory
    };
    const Case cases[] = {
        {"no device at all", {}, std::nullopt, std::nullopt, false, {}, 0, false,
         {"SingleMultiChannelDevice attempt failed", "n_channels=8", "n_channels=4", "n_channels=2", "n_channels=1",
          "launching GUI in 'no audio source' mode error=no compatible audio input device found (tried MultiDevice "
          "for 0 device(s) + SingleMultiChannelDevice with 8/4/2/1 channels @ 48 kHz F32)"}},
        {"every device", {fake_mic("A"), fake_mic("B")}, std::nullopt, std::nullopt, true,
         capture::CaptureTopology::MultiDevice, 2, false, {"MultiDevice capture started n_channels=2"}},
        {"saved array with a hole", {fake_mic("A"), fake_mic("C")}, std::nullopt,
         std::vector<registry::ArrayMember>{member("A"), member("B"), member("C")}, true, capture::CaptureTopology::MultiDevice,
         3, true,
         {"saved mic-array devices not connected — their slots are kept as holes missing=[\"B\"] seen=[\"A\", \"C\"]",
          "capture started from saved mic-array selection n_channels=3"}},
        {"saved array all unplugged", {fake_mic("Z")}, std::nullopt, std::vector<registry::ArrayMember>{member("A")}, true,
         capture::CaptureTopology::MultiDevice, 1, false,
         {"no saved mic-array device is connected; falling back to auto-detect",
          "MultiDevice capture started n_channels=1"}},
        {"saved array fails to open", {broken_mic("A"), fake_mic("B")}, std::nullopt,
         std::vector<registry::ArrayMember>{member("A")}, true, capture::CaptureTopology::MultiDevice, 1, false,
         {"saved mic-array selection failed to open; falling back to auto-detect error=no mic from the saved array "
          "is connected (1 slot(s) attempted)",
          "MultiDevice capture started n_channels=2"}},
        {"interface after MultiDevice fails", {fake_mic("Mic"), fake_mic("Interface", 2)}, 1, std::nullopt, true,
         capture::CaptureTopology::SingleMultiChannelDevice, 2, false,
         {"MultiDevice failed; trying single multi-channel interface", "n_devices=2",
          "SingleMultiChannelDevice fallback succeeded n_channels=2"},
         true},
    };
    for (const auto& c : cases) {
        FakeAudioHost host;
        for (const auto& d : c.devices) host.add_device(d);
        host.set_default_device(c.default_device);
        auto inventory = capture::list_input_devices(host, 48000);
        if (c.enumeration_breaks) host.fail_enumeration("enumeration failed");
        cvsb::logging::start_capture();
        auto choice = open_capture_with_fallbacks(host, inventory, c.saved);
        std::string log = cvsb::logging::end_capture();
        ASSERT_EQ(choice.capture.has_value(), c.opens) << c.name << "\n" << log;
        for (const auto& text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << c.name << ": " << text << "\n" << log;
        if (!c.opens) {
            EXPECT_EQ(count_of(log, "SingleMultiChannelDevice attempt failed"), 4u) << c.name;
            continue;
        }
        EXPECT_EQ(choice.capture->topology, c.topology) << c.name;
        EXPECT_EQ(choice.capture->channels->size(), c.channels) << c.name;
        EXPECT_EQ(choice.capture->from_saved_array, c.from_saved) << c.name;
        EXPECT_EQ(count_of(log, "SingleMultiChannelDevice attempt failed"),
                  c.topology == capture::CaptureTopology::SingleMultiChannelDevice ? 2u : 0u)
            << c.name;
    }
}

// An audio service that stops answering after the inventory (or never answers)
// is waited for once by a start: the saved array's lookup is abandoned at its
// deadline, and the fallbacks ask no more, so the window comes up in the
// no-audio mode (the rebind watcher goes on asking). A late answer of the
// abandoned lookup changes nothing.
TEST_F(Startup, AServiceThatStopsAnsweringIsWaitedForOnce) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool inventory_answers;
        int enumerations;  // the inventory's included
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"stops after the inventory", true, 2,
         {"the audio service did not answer in time — this start asks it no more",
          "saved mic-array selection failed to open; falling back to auto-detect error=failed to enumerate input "
          "devices",
          "MultiDevice failed; trying single multi-channel interface error=failed to enumerate input devices",
          "launching GUI in 'no audio source' mode"}},
        {"never answers", false, 1,
         {"the audio service did not answer in time — this start asks it no more",
          "no saved mic-array device is connected; falling back to auto-detect",
          "launching GUI in 'no audio source' mode"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<registry::ArrayMember> saved;
        FakeAudioHost host;
        for (int i = 0; i < 7; ++i) {
            host.add_device(fake_mic("Mic " + std::to_string(i)));
            saved.push_back(member("Mic " + std::to_string(i)));
        }
        host.set_default_device(0);
        host.set_enumeration_timeout(20ms);
        if (!c.inventory_answers) host.hang_enumerations(1000);
        cvsb::logging::start_capture();
        StartAudioHost start(host);
        auto inventory = capture::list_input_devices(start, 48000);
        ASSERT_EQ(inventory.size(), c.inventory_answers ? 7u : 0u);
        host.hang_enumerations(1000);
        auto choice = open_capture_with_fallbacks(start, inventory, saved);
        const std::string log = cvsb::logging::end_capture();
        EXPECT_FALSE(choice.capture.has_value()) << log;
        EXPECT_EQ(host.enumerations(), c.enumerations) << log;
        EXPECT_EQ(host.streams_built(), 0u);
        for (const auto& text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
        // The abandoned calls return after all; the next start asks afresh.
        host.release_hung_enumerations();
        StartAudioHost next(host);
        EXPECT_EQ(capture::list_input_devices(next, 48000).size(), 7u);
    }
}

TEST_F(Startup, SavedArrayOfTwentyKeepsEighteenSlotsAndRewritesRenamedDevices) {
    std::vector<registry::ArrayMember> members;
    for (int i = 0; i < 20; ++i) members.push_back(member("Mic " + std::to_string(i)));
    members[0].mic_id = "mic-00000000000000000000000000000000";  // unknown to the identity store
    members[0].channel = 0;
    ASSERT_TRUE(save_named_array("Room", members).ok());

    FakeAudioHost host;
    host.add_device(fake_mic("2- Mic 0"));  // renumbered by the OS
    host.add_device(fake_mic("Mic 1"));
    auto inventory = capture::list_input_devices(host, 48000);
    cvsb::logging::start_capture();
    auto choice = open_capture_with_fallbacks(host, inventory, active_array_members(registry::load_saved_selection()));
    std::string log = cvsb::logging::end_capture();
    ASSERT_TRUE(choice.capture.has_value()) << log;
    EXPECT_EQ(choice.capture->channels->size(), 18u);
    EXPECT_NE(log.find("array slot REBOUND to a renamed device slot=0 saved=\"Mic 0\" opened=\"2- Mic 0\" "
                       "rule=\"normalized-name\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("array slot bound slot=1 device=\"Mic 1\" rule=\"exact-name\""), std::string::npos) << log;
    EXPECT_NE(log.find("saved mic-array updated to the devices' current OS names (ids kept) array=\"Room\" "
                       "slots_renamed=1"),
              std::string::npos)
        << log;
    auto saved = active_array_members(registry::load_saved_selection());
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), 18u);
    EXPECT_EQ((*saved)[0].name, "2- Mic 0");
    EXPECT_EQ((*saved)[0].mic_id, members[0].mic_id) << "the id is kept";
    EXPECT_EQ((*saved)[0].channel, std::optional<std::uint16_t>(0)) << "the input is kept";
    EXPECT_EQ((*saved)[1].name, "Mic 1");
    EXPECT_EQ((*saved)[17].name, "Mic 17");
}

TEST_F(Startup, MovedNamesAreRewrittenOnlyWhenANamedArrayIsActive) {
    const std::vector<registry::ArrayMember> members = {member("A"), member("B"), member("C")};
    auto slot = [](std::string name, std::optional<std::string> device) {
        capture::SlotBinding b;
        b.name = std::move(name);
        b.device = std::move(device);
        b.rule = b.device ? capture::SlotBindRule::ExactName : capture::SlotBindRule::Missing;
        return b;
    };
    const std::vector<capture::SlotBinding> moved = {slot("A", "1- A"), slot("B", "B"), slot("C", std::nullopt)};
    const std::vector<capture::SlotBinding> same = {slot("A", "A"), slot("B", "B"), slot("C", std::nullopt)};

    // No store at all: nothing to rewrite, nothing written.
    cvsb::logging::start_capture();
    rewrite_moved_names(moved, members);
    std::string log = cvsb::logging::end_capture();
    EXPECT_NE(log.find("device names moved but no named array is active; nothing to rewrite"), std::string::npos)
        << log;
    EXPECT_FALSE(exists("device_selection.json"));

    // Nothing moved: the store is left as it is, silently.
    ASSERT_TRUE(save_named_array("Room", members).ok());
    const std::string before = read("device_selection.json");
    cvsb::logging::start_capture();
    rewrite_moved_names(same, members);
    EXPECT_EQ(cvsb::logging::end_capture(), "");
    EXPECT_EQ(read("device_selection.json"), before);

    // A hole keeps its saved name; only the moved slot is counted.
    cvsb::logging::start_capture();
    rewrite_moved_names(moved, members);
    log = cvsb::logging::end_capture();
    EXPECT_NE(log.find("(ids kept) array=\"Room\" slots_renamed=1"), std::string::npos) << log;
    auto saved = active_array_members(registry::load_saved_selection());
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), 3u);
    EXPECT_EQ((*saved)[0].name, "1- A");
    EXPECT_EQ((*saved)[2].name, "C");
}

TEST_F(Startup, IdentitiesBindPresentChannelsAndHolesKeepTheirSavedId) {
    const std::string saved_id = "mic-0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(registry::save_named_array("Room", {member("A"), member("Gone", saved_id)}).ok());
    FakeAudioHost host;
    host.add_device(fake_mic("A"));
    auto inventory = capture::list_input_devices(host, 48000);
    cvsb::logging::start_capture();
    auto choice = open_capture_with_fallbacks(host, inventory, active_array_members(registry::load_saved_selection()));
    ASSERT_TRUE(choice.capture.has_value());
    auto ids = bind_channel_identities(*choice.capture);
    std::string log = cvsb::logging::end_capture();
    ASSERT_EQ(ids.descriptors.size(), 2u);
    ASSERT_EQ(ids.outcome.bindings.size(), 1u);  // only the present channel is bound
    ASSERT_TRUE(ids.descriptors[0].mic_id.has_value());
    EXPECT_EQ(ids.descriptors[0].mic_id, ids.outcome.bindings[0].mic_id);
    EXPECT_EQ(ids.descriptors[1].mic_id, saved_id);
    EXPECT_NE(log.find("channel identity channel=0 device=\"A\" mic_id=\"" + *ids.descriptors[0].mic_id +
                       "\" state=\"bound\" why=\"minted\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("channel identity channel=1 device=\"Gone\" mic_id=\"" + saved_id +
                       "\" state=\"absent\" why=\"slot reserved by the saved array; no device behind it\""),
              std::string::npos)
        << log;
}

TEST_F(Startup, ChannelCalibrationFallsBackToIdentityGainWithTheReason) {
    auto store = registry::open_cal_store();
    ASSERT_TRUE(store.ok());
    registry::CalCurve good;
    good.points = {{20.0f, 0.0f}, {20000.0f, 1.0f}};
    ASSERT_TRUE(registry::save_cal_curve(*store, "mic-good", good).ok());
    // Written by hand: the store refuses to save an invalid curve.
    registry::CalCurve invalid;
    invalid.points = {{100.0f, 0.0f}};
    write("calibrations/mic-invalid.json", registry::cal_file_text(invalid));
    write("calibrations/broken.json", "{ not json");

    struct Case {
        capture::ChannelDescriptor d;
        bool table;
        std::string logged;
    };
    auto desc = [](std::string uid, std::optional<std::string> id) {
        capture::ChannelDescriptor d;
        d.device_uid = std::move(uid);
        d.mic_id = std::move(id);
        return d;
    };
    const Case cases[] = {
        {desc("Mic Good", "mic-good"), true, "loaded cal device=\"Mic Good\""},
        {desc("Plain", std::nullopt), false, "no cal on disk (mic uncalibrated); using identity gain device=\"Plain\""},
        {desc("Bad", "mic-invalid"), false,
         "cal curve invalid; using identity gain device=\"Bad\" error=cal curve needs at least 2 points to interpolate"},
        {desc("broken", std::nullopt), false, "cal load failed; using identity gain device=\"broken\" error="},
    };
    for (const auto& c : cases) {
        cvsb::logging::start_capture();
        auto table = load_channel_calibration(*store, c.d);
        std::string log = cvsb::logging::end_capture();
        EXPECT_EQ(table.has_value(), c.table) << c.d.device_uid;
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.d.device_uid << "\n" << log;
        if (table) {
            EXPECT_EQ(table->gains.size(), util::N_BINS);
        }
    }
}

TEST_F(Startup, LabelMigrationIsSavedAndLoggedOnlyWhenSomethingMoved) {
    auto store = registry::open_cal_store();
    ASSERT_TRUE(store.ok());
    registry::CalCurve curve;
    curve.points = {{20.0f, 0.0f}, {20000.0f, 1.0f}};
    ASSERT_TRUE(registry::save_cal_curve(*store, "Mic A", curve).ok());
    registry::LabelFile before;
    before.by_device_uid["Mic A"] = registry::MicEntry{{"Front", std::nullopt, false}};
    ASSERT_TRUE(save_mic_labels(before).ok());

    auto outcome = registry::bind_mic_identities({"Mic A"});
    ASSERT_EQ(outcome.bindings.size(), 1u);
    ASSERT_TRUE(outcome.bindings[0].mic_id.has_value());
    const std::string id = *outcome.bindings[0].mic_id;

    cvsb::logging::start_capture();
    registry::LabelFile labels = load_and_migrate_labels(outcome, *store);
    std::string log = cvsb::logging::end_capture();
    EXPECT_NE(log.find("migrated stored mic settings onto the stable mic id labels_moved=1 slots_retagged=0 "
                       "cals_moved=1"),
              std::string::npos)
        << log;
    ASSERT_EQ(labels.by_device_uid.count(id), 1u);
    EXPECT_EQ(labels.by_device_uid.at(id).label, "Front");
    EXPECT_EQ(registry::load_mic_labels().by_device_uid.count(id), 1u) << "the migrated labels are on disk";
    EXPECT_TRUE(exists("calibrations/" + id + ".json"));

    // Everything is under the id now: nothing moves, nothing is written or logged.
    const std::string saved = read("mic_labels.json");
    cvsb::logging::start_capture();
    load_and_migrate_labels(outcome, *store);
    log = cvsb::logging::end_capture();
    EXPECT_EQ(log.find("migrated stored mic settings"), std::string::npos) << log;
    EXPECT_EQ(read("mic_labels.json"), saved);
}

TEST_F(Startup, LabelsReportNamedChannelsAndTheListeningPosition) {
    registry::LabelFile labels;
    labels.by_device_uid["mic-b"] = registry::MicEntry{{"Left", std::nullopt, true}};
    labels.by_device_uid["C"] = registry::MicEntry{{"Back", std::nullopt, false}};
    std::vector<capture::ChannelDescriptor> ids(3);
    ids[0].device_uid = "A";
    ids[1].device_uid = "B";
    ids[1].mic_id = "mic-b";
    ids[2].device_uid = "C";
    cvsb::logging::start_capture();
    auto resolved = resolve_startup_labels(labels, ids, std::nullopt);
    std::string log = cvsb::logging::end_capture();
    ASSERT_EQ(resolved.size(), 3u);
    EXPECT_EQ(resolved[1].label, "Left");
    EXPECT_NE(log.find("mic labels loaded labelled=2 listening_position=Some(1) total=3"), std::string::npos) << log;
}

TEST_F(Startup, CountBoundArraySlotsMatchesAllSlotsWithoutTheCut) {
    std::vector<registry::ArrayMember> saved;
    for (int i = 0; i < 20; ++i) saved.push_back(member("Mic " + std::to_string(i)));
    std::vector<capture::InputDeviceInfo> inventory;
    for (int i : {0, 3, 19}) inventory.push_back({"Mic " + std::to_string(i), std::nullopt, 1, true});
    inventory.push_back({"1- Mic 5", std::nullopt, 1, true});  // renumbered
    inventory.push_back({"Other", std::nullopt, 1, true});
    EXPECT_EQ(count_bound_array_slots(saved, inventory), 4u);
    EXPECT_EQ(count_bound_array_slots(saved, {}), 0u);
    EXPECT_EQ(count_bound_array_slots({}, inventory), 0u);
}

}  // namespace
}  // namespace cvsb::app
