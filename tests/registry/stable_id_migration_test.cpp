#include "registry/stable_id_migration.hpp"

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "registry/registry_fixture.hpp"

namespace cvsb::registry {
namespace {

using testing_support::TempConfig;
using Opt = std::optional<std::string>;

const std::string kA = "USB Mic", kA2 = "2- USB Mic", kM = "mic-m";

MicEntry mic_entry(Opt label) { return {{label, std::nullopt, false}}; }
SlotEntry slot_entry(std::string uid, Opt label) { return {{label, std::nullopt, false}, std::move(uid)}; }

IdentityFile store_with(std::vector<std::string> history) {
    IdentityFile f;
    f.mics[kM] = MicRecord{kM, std::nullopt, std::move(history), 1, std::nullopt};
    return f;
}
std::vector<ChannelBinding> bound_to_m() { return {{kM, IdentityState::Bound, BindReason::UniqueAlias}}; }

class StableIdMigration : public TempConfig {
protected:
    void SetUp() override {
        TempConfig::SetUp();
        cal_.dir = dir() / "calibrations";
        std::filesystem::create_directories(cal_.dir);
    }
    void put_cal(const std::string& key, const std::string& text) const {
        std::ofstream(registry::cal_file_path(cal_, key)) << text;
    }
    Opt cal_text(const std::string& key) const {
        auto p = registry::cal_file_path(cal_, key);
        if (!std::filesystem::exists(p)) return std::nullopt;
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    registry::CalStore cal_;
};

TEST_F(StableIdMigration, MovesTheNewestLabelEntryAndRetagsEverySlot) {
    LabelFile labels{1,
                     {{kA, mic_entry("old")}, {kA2, mic_entry("newer")}, {"Other", mic_entry("x")}},
                     {{"Car#0", slot_entry(kA, "s0")}, {"Car#1", slot_entry(kA, "s1")}, {"Car#2", slot_entry(kA2, "s2")},
                      {"Car#3", slot_entry("Other", "s3")}, {"Car#4", slot_entry(kM, "s4")}}};
    auto counts = migrate_to_stable_mic_ids(store_with({kA, kA2}), bound_to_m(), labels, cal_, true);
    EXPECT_EQ(counts, (MigrationCounts{1, 3, 0}));
    EXPECT_EQ(labels.by_device_uid, (std::map<std::string, MicEntry>{{kA, mic_entry("old")}, {"Other", mic_entry("x")},
                                                                     {kM, mic_entry("newer")}}));
    EXPECT_EQ(labels.by_slot, (std::map<std::string, SlotEntry>{{"Car#0", slot_entry(kM, "s0")},
                                                                {"Car#1", slot_entry(kM, "s1")},
                                                                {"Car#2", slot_entry(kM, "s2")},
                                                                {"Car#3", slot_entry("Other", "s3")},
                                                                {"Car#4", slot_entry(kM, "s4")}}));
    // A second run finds everything in place.
    EXPECT_EQ(migrate_to_stable_mic_ids(store_with({kA, kA2}), bound_to_m(), labels, cal_, true), MigrationCounts{});
}

TEST_F(StableIdMigration, AnEntryAlreadyUnderTheIdStays) {
    LabelFile labels{1, {{kA2, mic_entry("newer")}, {kM, mic_entry("mine")}}, {}};
    auto counts = migrate_to_stable_mic_ids(store_with({kA, kA2}), bound_to_m(), labels, cal_, true);
    EXPECT_EQ(counts, MigrationCounts{});
    EXPECT_EQ(labels.by_device_uid.at(kM), mic_entry("mine"));
    EXPECT_TRUE(labels.by_device_uid.contains(kA2));
}

TEST_F(StableIdMigration, MovesTheOldestCalibrationFileOnly) {
    put_cal(kA, "a");
    put_cal(kA2, "a2");
    LabelFile labels;
    cvsb::logging::start_capture();
    auto counts = migrate_to_stable_mic_ids(store_with({kA, kA2}), bound_to_m(), labels, cal_, true);
    cvsb::logging::end_capture();
    EXPECT_EQ(counts, (MigrationCounts{0, 0, 1}));
    EXPECT_EQ(cal_text(kM), "a");
    EXPECT_EQ(cal_text(kA), std::nullopt);
    EXPECT_EQ(cal_text(kA2), "a2");

    // An existing calibration of the id is never replaced.
    EXPECT_EQ(migrate_to_stable_mic_ids(store_with({kA2}), bound_to_m(), labels, cal_, true), MigrationCounts{});
    EXPECT_EQ(cal_text(kM), "a");
}

TEST_F(StableIdMigration, HistoryEntryEqualToTheIdIsPassedOver) {
    std::vector<std::string> tried;
    LabelFile labels{1, {{"x", mic_entry("X")}}, {}};
    auto counts = migrate_to_stable_mic_ids_with(store_with({kM, "x", kM}), bound_to_m(), labels, true,
                                                 [&](std::string_view from, std::string_view) -> Result<bool> {
                                                     tried.emplace_back(from);
                                                     return false;
                                                 });
    EXPECT_EQ(counts, (MigrationCounts{1, 0, 0}));
    EXPECT_EQ(tried, std::vector<std::string>{"x"});
}

TEST_F(StableIdMigration, FailedRenameIsLoggedAndTheNextNameTried) {
    std::vector<std::string> tried;
    LabelFile labels;
    cvsb::logging::start_capture();
    auto counts = migrate_to_stable_mic_ids_with(store_with({kA, kA2}), bound_to_m(), labels, true,
                                                 [&](std::string_view from, std::string_view to) -> Result<bool> {
                                                     EXPECT_EQ(to, kM);
                                                     tried.emplace_back(from);
                                                     if (from == kA) return Error("migrate cal a -> b");
                                                     return true;
                                                 });
    std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(counts, (MigrationCounts{0, 0, 1}));
    EXPECT_EQ(tried, (std::vector<std::string>{kA, kA2}));
    EXPECT_NE(log.find("cal migration failed"), std::string::npos);
    EXPECT_NE(log.find("from=\"USB Mic\" to=\"mic-m\""), std::string::npos) << log;
}

TEST_F(StableIdMigration, NothingMovesWhenTheIdsDidNotPersist) {
    put_cal(kA, "a");
    LabelFile labels{1, {{kA, mic_entry("old")}}, {{"Car#0", slot_entry(kA, "s")}}};
    const LabelFile before = labels;
    cvsb::logging::start_capture();
    auto counts = migrate_to_stable_mic_ids(store_with({kA}), bound_to_m(), labels, cal_, false);
    std::string log = cvsb::logging::end_capture();
    EXPECT_EQ(counts, MigrationCounts{});
    EXPECT_EQ(labels, before);
    EXPECT_EQ(cal_text(kA), "a");
    EXPECT_NE(log.find("skipping the mic-id store migration"), std::string::npos);
}

TEST_F(StableIdMigration, UnboundChannelsAndUnknownIdsArePassedOver) {
    LabelFile labels{1, {{kA, mic_entry("old")}}, {}};
    std::vector<ChannelBinding> bindings{{std::nullopt, IdentityState::Unbound, BindReason::AmbiguousLive},
                                         {"mic-unknown", IdentityState::Bound, BindReason::Minted}};
    EXPECT_EQ(migrate_to_stable_mic_ids(store_with({kA}), bindings, labels, cal_, true), MigrationCounts{});
    EXPECT_TRUE(labels.by_device_uid.contains(kA));
}

}  // namespace
}  // namespace cvsb::registry
