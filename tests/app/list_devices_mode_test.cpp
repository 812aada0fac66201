#include "app/list_devices_mode.hpp"

#include <gtest/gtest.h>

namespace cvsb::app {
namespace {

TEST(ListDevicesMode, DeviceLinesAndMarkers) {
    const std::vector<capture::InputDeviceInfo> devices = {
        {"USB Mic", std::nullopt, 1, true},
        {"Quad Box", std::nullopt, 4, true},
        {"Old Card", "device Old Card doesn't support 1ch @ 48000 Hz F32", 0, false},
        {"usb mic", std::nullopt, 2, true},
    };
    const std::vector<registry::ArrayMember> members = {
        {"USB Mic", std::string("mic-0123456789abcdef0123456789abcdef"), std::nullopt},
        {"Quad Box", std::nullopt, std::uint16_t{3}},
        {"Old Card", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(render_device_listing(devices, members, {}),
              "Detected input devices (4):\n"
              "  1. USB Mic — compatible  [in saved array]\n"
              "  2. Quad Box — compatible [4 inputs]  [in saved array]\n"
              "  3. Old Card — INCOMPATIBLE (device Old Card doesn't support 1ch @ 48000 Hz F32)  [in saved array]\n"
              "  4. usb mic — compatible [2 inputs]\n"
              "Saved mic-array selection (3 slot(s)):\n"
              "  slot 0: USB Mic  [mic-0123456789abcdef0123456789abcdef]\n"
              "  slot 1: Quad Box  ch 3  [no stable id yet — re-save the array]\n"
              "  slot 2: Old Card  [no stable id yet — re-save the array]\n");
}

// Names from the audio server and the store are printed escaped: a newline
// cannot forge a line of its own, nor an escape sequence or a direction
// override change the terminal or turn the text around.
TEST(ListDevicesMode, NamesAreEscaped) {
    const std::string forged = "Mic\n2026-01-01T00:00:00Z ERROR forged";
    const std::string coloured = "\x1b[31mRed\x1b]0;title\x07 Mic";
    const std::string turned = "Mic \u202e3pm.exe";
    const std::vector<capture::InputDeviceInfo> devices = {
        {forged, std::nullopt, 1, true},
        {coloured, "device " + coloured + " doesn't support 1ch @ 48000 Hz F32", 0, false},
        {turned, std::nullopt, 1, true},
    };
    const std::vector<registry::ArrayMember> members = {
        {"Saved\r\tMic", std::string("mic-\x1b[2J"), std::nullopt},
    };
    const std::string out = render_device_listing(devices, members, {});
    EXPECT_EQ(out,
              "Detected input devices (3):\n"
              "  1. Mic\\n2026-01-01T00:00:00Z ERROR forged — compatible\n"
              "  2. \\u{1b}[31mRed\\u{1b}]0;title\\u{7} Mic — INCOMPATIBLE (device \\u{1b}[31mRed\\u{1b}]0;title\\u{7} "
              "Mic doesn't support 1ch @ 48000 Hz F32)\n"
              "  3. Mic \\u{202e}3pm.exe — compatible\n"
              "Saved mic-array selection (1 slot(s)):\n"
              "  slot 0: Saved\\r\\tMic  [mic-\\u{1b}[2J]\n");
}

TEST(ListDevicesMode, NoDevicesAndNoOrEmptyArray) {
    EXPECT_EQ(render_device_listing({}, std::nullopt, {}),
              "Detected input devices (0):\n"
              "Saved mic-array selection: none (auto — all compatible devices join the array)\n");
    EXPECT_EQ(render_device_listing({{"Mic", std::nullopt, 1, true}}, std::vector<registry::ArrayMember>{}, {}),
              "Detected input devices (1):\n"
              "  1. Mic — compatible\n"
              "Saved mic-array selection (0 slot(s)):\n");
}

// A device is marked when a slot binds to it as the start binds it: a name
// saved as "2- RearMic" marks "RearMic" (and the other way round), letter case
// aside; a stable id marks the device now named otherwise; a device that no
// slot takes, the same name's second copy among them, is not marked.
TEST(ListDevicesMode, MarksTheDevicesTheSlotsBindToAtStart) {
    const std::string id = "mic-0123456789abcdef0123456789abcdef";
    registry::IdentityFile identities;
    identities.mics[id] = registry::MicRecord{id, std::nullopt, {"Desk Mic"}, 1, std::nullopt};
    const std::vector<capture::InputDeviceInfo> devices = {
        {"RearMic", std::nullopt, 1, true},
        {"2- Front Mic", std::nullopt, 1, true},
        {"Desk Mic", std::nullopt, 1, true},
        {"Side Mic", std::nullopt, 1, true},
        {"Spare", std::nullopt, 1, true},
        {"2- Spare", std::nullopt, 1, true},
    };
    const std::vector<registry::ArrayMember> members = {
        {"2- RearMic", std::nullopt, std::nullopt},
        {"front mic", std::nullopt, std::nullopt},
        {"Old Desk Name", id, std::nullopt},
        {"3- Spare", std::nullopt, std::nullopt},
    };
    const std::string listing = render_device_listing(devices, members, identities);
    for (const char* marked : {"1. RearMic", "2. 2- Front Mic", "3. Desk Mic", "5. Spare"}) {
        EXPECT_NE(listing.find(std::string(marked) + " — compatible  [in saved array]\n"), std::string::npos)
            << marked << "\n" << listing;
    }
    for (const char* unmarked : {"4. Side Mic", "6. 2- Spare"}) {
        EXPECT_NE(listing.find(std::string(unmarked) + " — compatible\n"), std::string::npos)
            << unmarked << "\n" << listing;
    }
}

}  // namespace
}  // namespace cvsb::app
