#include "app/import_cal_mode.hpp"

#include <gtest/gtest.h>

namespace cvsb::app {
namespace {

TEST(ImportCalMode, DeviceNameResolvesThroughTheMicIdentities) {
    registry::IdentityFile store;
    store.mics["mic-1"] = registry::MicRecord{"mic-1", std::nullopt, {"USB Mic A", "2- USB Mic A"}, 1, std::nullopt};
    store.mics["mic-2"] = registry::MicRecord{"mic-2", std::nullopt, {"Twin"}, 1, std::nullopt};
    store.mics["mic-3"] = registry::MicRecord{"mic-3", std::nullopt, {"2- Twin"}, 1, std::nullopt};
    EXPECT_EQ(import_key_mic_id(store, "USB Mic A"), "mic-1");
    EXPECT_EQ(import_key_mic_id(store, "3- USB Mic A"), "mic-1");  // after normalisation
    EXPECT_EQ(import_key_mic_id(store, "Twin"), "mic-2");           // an exact name wins
    EXPECT_EQ(import_key_mic_id(store, "3- Twin"), std::nullopt);   // two records: no guess
    EXPECT_EQ(import_key_mic_id(store, "USB Mic B"), std::nullopt);
    EXPECT_EQ(import_key_mic_id(registry::IdentityFile{}, "USB Mic A"), std::nullopt);
}

// The confirmation keeps each name on its line and out of the terminal's control.
TEST(ImportCalMode, ConfirmationEscapesNamesAndPath) {
    EXPECT_EQ(import_confirmation("USB Mic", std::string("mic-1"), "/home/u/mic.txt"),
              "Calibration imported for device USB Mic (mic id mic-1) from /home/u/mic.txt\n");
    EXPECT_EQ(import_confirmation("Mic\n\x1b[31mX", std::nullopt, "/tmp/\u202etxt.exe"),
              "Calibration imported for device Mic\\n\\u{1b}[31mX from /tmp/\\u{202e}txt.exe\n"
              "No known mic has that name yet; the calibration applies when a device of that name appears.\n");
    EXPECT_EQ(import_confirmation("Mic", std::string("id\r"), "p"),
              "Calibration imported for device Mic (mic id id\\r) from p\n");
}

}  // namespace
}  // namespace cvsb::app
