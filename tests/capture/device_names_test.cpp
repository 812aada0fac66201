#include "capture/device_names.hpp"

#include <gtest/gtest.h>

namespace cvsb::audio {
namespace {

TEST(NormalizeDeviceName, StripsRenumberingPrefixesAndTidiesWhiteSpace) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Microphone (2- USB Audio Device)", "Microphone (USB Audio Device)"},
        {"Microphone (USB Audio Device)", "Microphone (USB Audio Device)"},
        {"12- Studio Mic", "Studio Mic"},
        {"Mic ( X   Y )", "Mic ( X Y)"},
        {"2-Mic", "2-Mic"},
        {"Mic (2-Ch)", "Mic (2-Ch)"},
        // one prefix per position
        {"1- 2- Mic", "2- Mic"},
        {"3- A (4- B)", "A (B)"},
        // digits only, or a trailing "digits-": kept
        {"1234", "1234"},
        {"Mic 7-", "Mic 7-"},
        {"7-", "7-"},
        {"7- ", ""},
        // a prefix needs the plain space U+0020
        {"2-\tMic", "2- Mic"},
        // not at a prefix position
        {"USB 2- Mic", "USB 2- Mic"},
        {"  Mic  ", "Mic"},
        {"\t\nA\xC2\xA0\xE3\x80\x80" "B\xE2\x80\xA8", "A B"},
        {"(  A)", "( A)"},
        {"A \xE2\x80\x89)", "A)"},
        {"", ""},
        // letter case and other UTF-8 text untouched
        {"2- Mikrofon Äußen", "Mikrofon Äußen"},
        // every "(" opens a new prefix position
        {"(1- (2- X)", "((X)"},
        // U+200B is not white space
        {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},
        // malformed bytes (an overlong space, a stray byte) are kept and are no white space
        {"a\xC0\xA0" "b \xFF", "a\xC0\xA0" "b \xFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_device_name(c.in), c.out) << '"' << c.in << '"';
}

TEST(NormalizeDeviceName, KeyLowerCasesUnicode) {
    EXPECT_EQ(device_name_key("MICROPHONE (usb mic)"), device_name_key("Microphone (3- USB Mic)"));
    EXPECT_EQ(device_name_key("ÄÖÜ ΣΑ Мик"), "äöü σα мик");
    EXPECT_EQ(device_name_key("\xC4\xB0"), "i\xCC\x87");  // full mapping of U+0130
    // Normalisation itself keeps case.
    EXPECT_EQ(normalize_device_name("MIC"), "MIC");
}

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
}  // namespace cvsb::audio
