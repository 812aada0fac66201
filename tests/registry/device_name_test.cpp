#include "registry/device_name.hpp"

#include <gtest/gtest.h>

namespace cvsb::registry {
namespace {

TEST(DeviceNameKey, LowerCasesUnicodeAfterNormalising) {
    EXPECT_EQ(device_name_key("MICROPHONE (usb mic)"), device_name_key("Microphone (3- USB Mic)"));
    EXPECT_EQ(device_name_key("ÄÖÜ ΣΑ Мик"), "äöü σα мик");
    EXPECT_EQ(device_name_key("\xC4\xB0"), "i\xCC\x87");  // full mapping of U+0130
    // Normalisation itself keeps case.
    EXPECT_EQ(normalize_device_name("MIC"), "MIC");
}

// The one rule of the same device: exact, or equal once normalised; letter
// case counts unless the caller (saved array slots) ignores it.
TEST(SameDevice, ExactThenNormalisedWithLetterCaseAsAsked) {
    struct Case {
        const char* known;
        const char* seen;
        bool exact;
        bool normalised;       // Case::Kept
        bool normalised_case;  // Case::Ignored
    };
    const Case cases[] = {
        {"USB Mic", "USB Mic", true, true, true},
        {"USB Mic", "2- USB Mic", false, true, true},
        {"Microphone (3- USB Mic)", "Microphone (USB  Mic) ", false, true, true},
        {"Microphone (3- USB Mic)", "MICROPHONE (usb mic)", false, false, true},
        {"USB Mic", "usb mic", false, false, true},
        {"USB Mic", "USB Mic 2", false, false, false},
        {"2-Mic", "Mic", false, false, false},
    };
    for (const auto& c : cases) {
        const SameDevice kept(c.known);
        const SameDevice any_case(c.known, SameDevice::Case::Ignored);
        EXPECT_EQ(kept.exact(c.seen), c.exact) << c.known << " / " << c.seen;
        EXPECT_EQ(any_case.exact(c.seen), c.exact) << c.known << " / " << c.seen;
        EXPECT_EQ(kept.normalised(c.seen), c.normalised) << c.known << " / " << c.seen;
        EXPECT_EQ(any_case.normalised(c.seen), c.normalised_case) << c.known << " / " << c.seen;
    }
}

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

}  // namespace
}  // namespace cvsb::registry
