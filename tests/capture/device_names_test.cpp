#include "capture/device_names.hpp"

#include <gtest/gtest.h>

namespace cvsb::capture {
namespace {

std::vector<std::string> bound_devices(const std::vector<SlotBinding>& r) {
    std::vector<std::string> out;
    for (const auto& b : r) out.push_back(b.device.value_or("-"));
    return out;
}

std::vector<SlotBindRule> rules(const std::vector<SlotBinding>& r) {
    std::vector<SlotBindRule> out;
    for (const auto& b : r) out.push_back(b.rule);
    return out;
}

using R = SlotBindRule;

TEST(MatchSavedSlots, NoDevicesLeavesEverySlotMissing) {
    auto r = match_saved_slots({"A", "B"}, {std::string("mic-1")}, {std::uint16_t{2}}, {}, {});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (SlotBinding{"A", "mic-1", std::nullopt, 2, R::Missing}));
    EXPECT_EQ(r[1], (SlotBinding{"B", std::nullopt, std::nullopt, std::nullopt, R::Missing}));
}

TEST(MatchSavedSlots, EachDeviceOrInputClaimedOnce) {
    // Two whole-device slots, one device: only the first binds.
    auto r = match_saved_slots({"Mic", "Mic"}, {}, {}, {"Mic"}, {});
    EXPECT_EQ(rules(r), (std::vector<R>{R::ExactName, R::Missing}));

    // Inputs 0 and 1 and the whole device do not block each other.
    r = match_saved_slots({"Box", "Box", "Box", "Box"}, {},
                          {std::uint16_t{0}, std::uint16_t{1}, std::nullopt, std::uint16_t{1}}, {"Box"}, {});
    EXPECT_EQ(rules(r), (std::vector<R>{R::ExactName, R::ExactName, R::ExactName, R::Missing}));

    // Ties go to the earlier device.
    r = match_saved_slots({"Mic", "Mic"}, {}, {}, {"Other", "Mic", "Mic"}, {});
    EXPECT_EQ(rules(r), (std::vector<R>{R::ExactName, R::ExactName}));
}

TEST(MatchSavedSlots, MicIdPassRunsFirstAndClaims) {
    DeviceMicIds ids;
    ids.device_ids = {std::nullopt, std::string("mic-a")};
    // Slot 0 names "Renamed" exactly; slot 1's id points at "Renamed" too and wins it
    // in pass 1, so slot 0 finds nothing left by name.
    auto r = match_saved_slots({"Renamed", "Old name"}, {std::nullopt, std::string("mic-a")}, {},
                               {"Unrelated", "Renamed"}, ids);
    EXPECT_EQ(rules(r), (std::vector<R>{R::Missing, R::MicId}));
    EXPECT_EQ(r[1].device, "Renamed");
    EXPECT_EQ(r[1].mic_id, "mic-a");
}

TEST(MatchSavedSlots, MicIdOfAnInput) {
    DeviceMicIds ids;
    ids.device_ids = {std::nullopt};
    ids.input_ids = {{std::nullopt, std::string("mic-in1")}};
    auto r = match_saved_slots({"Gone", "Gone2", "Gone3"},
                               {std::string("mic-in1"), std::string("mic-in1"), std::string("mic-in1")},
                               {std::uint16_t{1}, std::uint16_t{5}, std::nullopt}, {"Box"}, ids);
    // Input 1 matches; input 5 is beyond the list; a whole-device slot reads device_ids.
    EXPECT_EQ(rules(r), (std::vector<R>{R::MicId, R::Missing, R::Missing}));
    EXPECT_EQ(r[0].channel, 1);
}

TEST(MatchSavedSlots, NormalisedPassIgnoresNumberingAndCase) {
    auto r = match_saved_slots({"Microphone (3- USB Mic)", "Microphone (3- USB Mic)", "Exact"}, {}, {},
                               {"Microphone (USB Mic)", "MICROPHONE (usb mic)", "Exact", "exact"}, {});
    EXPECT_EQ(rules(r), (std::vector<R>{R::NormalizedName, R::NormalizedName, R::ExactName}));
    EXPECT_EQ(bound_devices(r), (std::vector<std::string>{"Microphone (USB Mic)", "MICROPHONE (usb mic)", "Exact"}));

    // Exact names are tried for every slot before any normalised comparison.
    r = match_saved_slots({"2- Mic", "Mic"}, {}, {}, {"Mic"}, {});
    EXPECT_EQ(rules(r), (std::vector<R>{R::Missing, R::ExactName}));
}

TEST(MatchSavedSlots, RuleTexts) {
    EXPECT_EQ(slot_bind_rule_text(R::MicId), "mic_id");
    EXPECT_EQ(slot_bind_rule_text(R::ExactName), "exact-name");
    EXPECT_EQ(slot_bind_rule_text(R::NormalizedName), "normalized-name");
}

}  // namespace
}  // namespace cvsb::capture
