#include "protocol/messages.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "protocol/messages_fixture.hpp"

using namespace cvsb::protocol;
using namespace cvsb::protocol::test_support;
using cvsb::registry::CalCurve;
using cvsb::registry::CalPoint;

TEST(HandshakeWriter, CompactForms) {
    ChannelIdentityFrame bare = identity(2, "dev#ch2");
    bare.product = "USB Mic";
    bare.identity_state = "unbound";
    bare.os_name = "dev#ch2";
    ChannelIdentityFrame full = bare;
    full.label = "Front";
    full.reference = true;
    full.mic_id = "m1";
    full.silent = true;
    full.zone = "Lane 1";
    cvsb::registry::CalCurve curve;
    curve.channel = 1;
    curve.points = {cvsb::registry::CalPoint{20.0f, std::numeric_limits<float>::quiet_NaN()}, CalPoint{0.1f, -120.0f}};
    ChannelMap map;
    map.map = {{"9", {1}}, {"10", {0, 2}}};
    map.reference = std::vector<std::uint32_t>{0};

    struct Case {
        HandshakeMessage msg;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{bare},
         R"({"type":"channel_identity_frame","channel":2,"device_uid":"dev#ch2","vendor":null,"product":"USB Mic","serial":null,"identity_state":"unbound","os_name":"dev#ch2"})"},
        {{full},
         R"({"type":"channel_identity_frame","channel":2,"device_uid":"dev#ch2","vendor":null,"product":"USB Mic","serial":null,"label":"Front","reference":true,"mic_id":"m1","identity_state":"unbound","os_name":"dev#ch2","silent":true,"zone":"Lane 1"})"},
        {{HelloAck{"0.9.9", 3, 48000, "linux", {}}},
         R"({"type":"hello_ack","helper_version":"0.9.9","n_channels":3,"sample_rate":48000,"os_family":"linux"})"},
        {{HelloAck{"0.9.9", 1, 48000, "linux", {OpenFailureFrame{std::nullopt, "A", "not connected"}, OpenFailureFrame{0, "B", "r"}}}},
         R"({"type":"hello_ack","helper_version":"0.9.9","n_channels":1,"sample_rate":48000,"os_family":"linux","open_failures":[{"os_name":"A","reason":"not connected"},{"slot":0,"os_name":"B","reason":"r"}]})"},
        {{MeasureAck{{-3, 7}, {0, 1}, false, {-4}}},
         R"({"type":"measure_ack","requested":[-3,7],"resolved_mics":[0,1],"fell_back":false,"unknown_channels":[-4]})"},
        {{SetLiveZoneAck{std::nullopt, {0}, {}, std::nullopt}}, R"({"type":"set_live_zone_ack","zone":null,"live":[0],"muted":[]})"},
        {{SetLiveZoneAck{"z", {}, {0}, "no"}}, R"({"type":"set_live_zone_ack","zone":"z","live":[],"muted":[0],"error":"no"})"},
        {{ChannelMapAck{UINT64_MAX, true, {3}}}, R"({"type":"channel_map_ack","channels_mapped":18446744073709551615,"fell_back":true,"resolved_mics":[3]})"},
        {{Hello{"q\"b\\s\tt\x01 é", "j"}}, "{\"type\":\"hello\",\"client_version\":\"q\\\"b\\\\s\\tt\\u0001 é\",\"jwt\":\"j\"}"},
        {{CalUpdate{curve}},
         R"({"type":"cal_update","curve":{"channel":1,"points":[{"freq_hz":20.0,"db_offset":null},{"freq_hz":0.1,"db_offset":-120.0}],"device_uid":null,"vendor":null,"product":null,"serial":null}})"},
        {{map}, R"({"type":"set_channel_map","map":{"10":[0,2],"9":[1]},"reference":[0]})"},
        {{Measure{}}, R"({"type":"measure","channels":"all"})"},
        {{Measure{MeasureChannels::list({ChannelRef::integer(-1), ChannelRef::text("x")})}}, R"({"type":"measure","channels":[-1,"x"]})"},
        {{Start{StartMode::SynthesizedAverage}}, R"({"type":"start","mode":"synthesized_average"})"},
        {{SetLiveZone{}}, R"({"type":"set_live_zone","zone":null})"},
        {{Stop{}}, R"({"type":"stop"})"},
    };
    for (const auto& c : cases) {
        auto text = serialize_handshake_message(c.msg);
        EXPECT_EQ(text, c.want);
        // What we write reads back as the same message (NaN aside).
        if (message_kind(c.msg) != kind_of<CalUpdate>) {
            EXPECT_EQ(read_ok(text), c.msg) << text;
        }
    }
}
