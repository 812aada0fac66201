#include "platform/linux/pulse_sources.hpp"

#include <gtest/gtest.h>

namespace cvsb::platform {
namespace {

TEST(PulseSourceNames, RepeatedDescriptionsAreNumberedByServerName) {
    struct Case {
        const char* name;
        std::vector<ServerSource> sources;
        std::vector<std::string> names;
    } cases[] = {
        {"unique descriptions stay as they are",
         {{"alsa_input.a", "Desk Mic"}, {"alsa_input.b", "Room Mic"}},
         {"Desk Mic", "Room Mic"}},
        // The same two devices in either enumeration order get the same names.
        {"twins in serial order",
         {{"alsa_input.usb-Maker_Twin_S111-00.mono", "Twin Mic"}, {"alsa_input.usb-Maker_Twin_S222-00.mono", "Twin Mic"}},
         {"Twin Mic", "2- Twin Mic"}},
        {"twins enumerated the other way round",
         {{"alsa_input.usb-Maker_Twin_S222-00.mono", "Twin Mic"}, {"alsa_input.usb-Maker_Twin_S111-00.mono", "Twin Mic"}},
         {"2- Twin Mic", "Twin Mic"}},
        {"three sharers among others",
         {{"c", "Mic"}, {"x", "Other"}, {"a", "Mic"}, {"b", "Mic"}},
         {"3- Mic", "Other", "Mic", "2- Mic"}},
        {"no description: the server name",
         {{"alsa_input.bare", ""}, {"alsa_input.bare2", "alsa_input.bare"}},
         {"alsa_input.bare", "2- alsa_input.bare"}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(name_sources(c.sources), c.names) << c.name;
}

}  // namespace
}  // namespace cvsb::platform
