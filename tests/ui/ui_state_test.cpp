#include "ui/ui_state.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "registry/registry_fixture.hpp"

namespace cvsb::ui {
namespace {

class UiStateTest : public testing_support::TempConfig {
protected:
    UiState state_with(const std::vector<std::pair<std::string, std::optional<std::string>>>& channels) {
        UiState s = new_ui_state();
        s.cal_store = registry::CalStore{dir() / "calibrations"};
        std::filesystem::create_directories(s.cal_store.dir);
        for (const auto& [uid, mic_id] : channels) {
            capture::ChannelDescriptor d;
            d.device_uid = uid;
            d.mic_id = mic_id;
            s.descriptors.push_back(d);
        }
        return s;
    }
    static std::vector<bool> has_cal(const UiState& s) { return s.has_cal->snapshot(); }
};

TEST_F(UiStateTest, ReloadChannelLabelsReplacesTheSharedTable) {
    UiState s = state_with({{"Mic A", "mic-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, {"Mic B", std::nullopt}});
    s.mic_labels->replace({registry::ChannelLabel{"old", std::nullopt, false}});
    registry::LabelFile file;
    file.by_device_uid["mic-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"] = registry::MicEntry{{"Left", "front", true}};
    file.by_device_uid["Mic B"] = registry::MicEntry{{std::nullopt, "rear", false}};
    reload_channel_labels(s, file);
    EXPECT_EQ(s.mic_labels->snapshot(), (std::vector<registry::ChannelLabel>{registry::ChannelLabel{"Left", "front", true},
                                                                   registry::ChannelLabel{std::nullopt, "rear", false}}));
}

TEST_F(UiStateTest, CalPresenceFollowsTheFiles) {
    UiState s = state_with({{"Mic A", "mic-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, {"Mic B", std::nullopt}, {"Mic C", std::nullopt}});
    registry::CalCurve curve;
    curve.points = {registry::CalPoint{20.0f, 1.0f}, registry::CalPoint{20000.0f, -1.0f}};
    // A file under the device uid does not count for a channel that has a mic id.
    ASSERT_TRUE(registry::save_cal_curve(s.cal_store, "Mic A", curve).ok());
    {
        std::ofstream bad(registry::cal_file_path(s.cal_store, "Mic B"));
        bad << "{ not json";
    }
    refresh_cal_presence(s);
    EXPECT_EQ(has_cal(s), (std::vector<bool>{false, false, false}));

    ASSERT_TRUE(registry::save_cal_curve(s.cal_store, "mic-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", curve).ok());
    ASSERT_TRUE(registry::save_cal_curve(s.cal_store, "Mic C", curve).ok());
    refresh_cal_presence(s);
    EXPECT_EQ(has_cal(s), (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace cvsb::ui
