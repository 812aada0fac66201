#include "protocol/messages.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "util/json_record.hpp"

using namespace cvsb::protocol;
using cvsb::registry::CalCurve;
using cvsb::registry::CalPoint;

TEST(HandshakeDiagnostics, Forms) {
    const std::string token = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";
    auto hello = diagnostic_form({Hello{"1.2", token}});
    EXPECT_EQ(hello, R"(Hello(Hello { client_version: "1.2", jwt: [redacted] }))");
    EXPECT_EQ(hello.find("eyJ"), std::string::npos);
    EXPECT_EQ(diagnostic_form({Hello{"", ""}}), R"(Hello(Hello { client_version: "", jwt: [redacted] }))");

    EXPECT_EQ(diagnostic_form({Stop{}}), "Stop");
    EXPECT_EQ(diagnostic_form({Measure{}}), R"(Measure(Measure { channels: Single(Text("all")) }))");
    EXPECT_EQ(diagnostic_form({SetLiveZoneAck{std::nullopt, {0, 1}, {}, "e"}}),
              R"(SetLiveZoneAck(SetLiveZoneAck { zone: None, live: [0, 1], muted: [], error: Some("e") }))");
    ChannelMap map;
    map.map = {{"1", {0}}, {"0", {}}};
    EXPECT_EQ(diagnostic_form({map}), R"(SetChannelMap(ChannelMap { map: {"0": [], "1": [0]}, reference: None }))");
    EXPECT_EQ(diagnostic_form({HelloAck{"v", 1, 48000, "linux", {OpenFailureFrame{2, "a", "b"}}}}),
              R"(HelloAck(HelloAck { helper_version: "v", n_channels: 1, sample_rate: 48000, os_family: "linux", open_failures: [OpenFailureFrame { slot: Some(2), os_name: "a", reason: "b" }] }))");
    cvsb::registry::CalCurve curve;
    curve.points = {cvsb::registry::CalPoint{1000.0f, 0.1f}};
    EXPECT_EQ(diagnostic_form({CalUpdate{curve}}),
              R"(CalUpdate(CalUpdate { curve: CalCurve { channel: 0, points: [CalPoint { freq_hz: 1000.0, db_offset: 0.1 }], device_uid: None, vendor: None, product: None, serial: None } }))");

    std::string s;
    fmt_start_mode(StartMode::SynthesizedAverage, s);
    EXPECT_EQ(s, "SynthesizedAverage");
    s.clear();
    fmt_text("a\"\\\n\t\r\x01\xcc\x81z", s);
    EXPECT_EQ(s, R"("a\"\\\n\t\r\u{1}\u{301}z")");
    s.clear();
    fmt_text("\xEF\xBF\xBD \xFF \xC3", s);  // a real U+FFFD stays; stray bytes never reach the log raw
    EXPECT_EQ(s, "\"\xEF\xBF\xBD \\u{fffd} \\u{fffd}\"");

    struct F {
        float v;
        const char* want;
    };
    const F floats[] = {{-120.0f, "-120.0"}, {0.0f, "0.0"},         {0.1f, "0.1"},      {0.0001f, "0.0001"},
                        {1e-5f, "1e-5"},     {1.5e-7f, "1.5e-7"},   {1e16f, "1e16"},    {1e15f, "1000000000000000.0"},
                        {2.9296875f, "2.9296875"}, {std::nanf(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}};
    for (const auto& f : floats) {
        s.clear();
        cvsb::util::fields::Leaf<float>::show(f.v, s);
        EXPECT_EQ(s, f.want);
    }
}
