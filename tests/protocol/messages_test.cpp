#include "protocol/messages.hpp"

#include <gtest/gtest.h>

#include "protocol/messages_fixture.hpp"
#include "util/json_reader.hpp"

using namespace cvsb::protocol;
using namespace cvsb::protocol::test_support;
using cvsb::registry::CalCurve;
using cvsb::registry::CalPoint;

namespace {

const std::string kAllTags =
    "expected one of `hello`, `hello_ack`, `channel_identity_frame`, `cal_update`, `start`, `set_channel_map`, "
    "`channel_map_ack`, `measure`, `measure_ack`, `set_live_zone`, `set_live_zone_ack`, `stop`";

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

cvsb::util::strict_json::Value json(const std::string& text) {
    cvsb::util::strict_json::ParseOptions opt;
    opt.refuse_duplicate_keys = false;
    auto r = cvsb::util::strict_json::parse(text, opt);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? r.value() : cvsb::util::strict_json::Value{};
}

}  // namespace

TEST(HandshakeReader, ErrorTexts) {
    const std::string ack_head = R"({"type":"hello_ack","helper_version":"x","n_channels":)";
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        // The tag.
        {R"({"type":"Hello","client_version":"1","jwt":"x"})", "unknown variant `Hello`, " + kAllTags + " at line 1 column 15"},
        {R"({"type":"sidecar_frame"})", "unknown variant `sidecar_frame`, " + kAllTags + " at line 1 column 23"},
        {R"({"type":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
        {"{\n  \"type\": true\n}", "invalid type: boolean `true`, expected variant identifier at line 2 column 14"},
        {R"({})", "missing field `type` at line 1 column 2"},
        {R"([])", "missing field `type` at line 1 column 2"},
        {R"({"jwt":"a"})", "missing field `type` at line 1 column 11"},
        {R"({"type":"stop","type":"stop"})", "duplicate field `type` at line 1 column 21"},
        {R"("hello")", "invalid type: string \"hello\", expected internally tagged enum HandshakeMessage at line 1 column 7"},
        {R"(42)", "invalid type: integer `42`, expected internally tagged enum HandshakeMessage at line 1 column 2"},
        // Members: faults found while filling sit at the end of the object or array.
        {R"({"type":"hello","client_version":"1"})", "missing field `jwt` at line 1 column 37"},
        {R"({"type":"hello","jwt":"a","jwt":"b","client_version":"c"})", "duplicate field `jwt` at line 1 column 57"},
        {R"({"type":"hello","client_version":5,"jwt":"a"})", "invalid type: integer `5`, expected a string at line 1 column 45"},
        {ack_head + R"(256,"sample_rate":1,"os_family":"l"})", "invalid value: integer `256`, expected u8 at line 1 column 90"},
        {ack_head + R"(-1,"sample_rate":1,"os_family":"l"})", "invalid value: integer `-1`, expected u8 at line 1 column 89"},
        {ack_head + R"(2.5,"sample_rate":1,"os_family":"l"})", "invalid type: floating point `2.5`, expected u8 at line 1 column 90"},
        {ack_head + R"(1,"sample_rate":4294967296,"os_family":"l"})", "invalid value: integer `4294967296`, expected u32 at line 1 column 97"},
        {R"({"type":"channel_identity_frame","channel":1,"device_uid":"d","reference":null})", "invalid type: null, expected a boolean at line 1 column 79"},
        {R"({"type":"measure","channels":null})", "data did not match any variant of untagged enum MeasureChannels at line 1 column 34"},
        {R"({"type":"measure","channels":{}})", "data did not match any variant of untagged enum MeasureChannels at line 1 column 32"},
        {R"({"type":"start","mode":"HYBRID_LIGHT"})", "unknown variant `HYBRID_LIGHT`, expected `hybrid_light` or `synthesized_average` at line 1 column 38"},
        {R"({"type":"start","mode":" hybrid_light"})", "unknown variant ` hybrid_light`, expected `hybrid_light` or `synthesized_average` at line 1 column 39"},
        {R"({"type":"start","mode":0})", "invalid type: integer `0`, expected string or map at line 1 column 25"},
        {R"({"type":"start","mode":{}})", "invalid value: map, expected map with a single key at line 1 column 26"},
        {R"({"type":"set_channel_map","map":[]})", "invalid type: sequence, expected a map at line 1 column 35"},
        {R"({"type":"set_channel_map","map":{"1":[-1]}})", "invalid value: integer `-1`, expected u32 at line 1 column 43"},
        {R"({"type":"cal_update","curve":{"channel":256,"points":[]}})", "invalid value: integer `256`, expected u8 at line 1 column 57"},
        {R"({"type":"cal_update","curve":{"channel":1}})", "missing field `points` at line 1 column 43"},
        {R"({"type":"cal_update","curve":{"channel":1,"points":[{"freq_hz":"440","db_offset":0}]}})", "invalid type: string \"440\", expected f32 at line 1 column 86"},
        {R"({"type":"cal_update","curve":{"channel":1,"channel":2,"points":[]}})", "duplicate field `channel` at line 1 column 67"},
        {R"({"type":"cal_update","curve":[1,[]]})", "invalid length 2, expected struct CalCurve with 6 elements at line 1 column 36"},
        {R"({"type":"cal_update","curve":"x"})", "invalid type: string \"x\", expected struct CalCurve at line 1 column 33"},
        {R"({"type":"hello_ack","helper_version":"x","n_channels":1,"sample_rate":1,"os_family":"l","open_failures":[[]]})", "invalid length 1, expected struct OpenFailureFrame with 3 elements at line 1 column 109"},
        {R"({"type":"hello_ack","helper_version":"x","n_channels":1,"sample_rate":1,"os_family":"l","open_failures":null})", "invalid type: null, expected a sequence at line 1 column 109"},
        // The array form.
        {R"(["stop",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 10"},
        {R"(["hello","a"])", "invalid length 1, expected struct Hello with 2 elements at line 1 column 13"},
        {R"(["start","hybrid_light","x"])", "invalid length 2, expected 1 element in sequence at line 1 column 28"},
        {R"(["set_channel_map"])", "invalid length 0, expected struct ChannelMap with 2 elements at line 1 column 19"},
        {R"(["channel_identity_frame",1,"d",null,null])", "invalid length 4, expected struct ChannelIdentityFrame with 12 elements at line 1 column 42"},
        {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        // Text around the value.
        {R"({"type":"stop"} x)", "trailing characters at line 1 column 17"},
        {R"({"type":"hello"} x)", "missing field `client_version` at line 1 column 16"},
        {R"({"type":)", "EOF while parsing a value at line 1 column 8"},
        {R"(hello)", "expected value at line 1 column 1"},
        // A bad tag is met before a syntax fault that follows it.
        {R"({"type":"Hello","jwt":)", "unknown variant `Hello`, " + kAllTags + " at line 1 column 15"},
        {R"({"type":"stop","type":"x" ,])", "duplicate field `type` at line 1 column 21"},
        {"[\n 5, ", "invalid type: integer `5`, expected variant identifier at line 2 column 2"},
        {R"({"type":"hello","jwt":)", "EOF while parsing a value at line 1 column 22"},
        {R"({"x":{"type":"nope"},"type":"hello",)", "EOF while parsing a value at line 1 column 36"},
        {R"({"type":5 x})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":5x})", "expected `,` or `}` at line 1 column 10"},  // one malformed token, not the tag 5
        // "-0" is the integer 0 wherever it stands, the tag included.
        {R"({"type":-0})", "invalid type: integer `0`, expected variant identifier at line 1 column 10"},
        {R"({"type":-0,)", "invalid type: integer `0`, expected variant identifier at line 1 column 10"},
        {R"({"type":"stop","x":)" + nested(127) + "}", "recursion limit exceeded at line 1 column 146"},
    };
    for (const auto& c : cases) {
        auto r = read_handshake_message(c.text).message;
        if (r.ok()) {
            ADD_FAILURE() << "accepted: " << c.text;
            continue;
        }
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

// What a frame names is told apart from whether it reads: the connection
// widens the mic selection for a refused selection request.
TEST(HandshakeReader, AFrameNamesItsKindWhenItIsOneJsonObject) {
    struct Case {
        std::string text;
        bool reads;
        std::optional<MessageKind> named;
    };
    const Case cases[] = {
        {R"({"type":"measure","channels":[1]})", true, kind_of<Measure>},
        {R"(["stop"])", true, kind_of<Stop>},
        // Refused, yet named: a tag the reader takes only exactly, faults after the tag.
        {R"({"type":" MEASURE ","channels":[2]})", false, kind_of<Measure>},
        {"{\"type\":\"\u3000Set_Channel_Map\\n\"}", false, kind_of<ChannelMap>},
        {R"({"type":"measure","channels":{}})", false, kind_of<Measure>},
        {R"({"type":"set_channel_map","map":[]})", false, kind_of<ChannelMap>},
        {R"({"type":"stop","type":" measure"})", false, kind_of<Measure>},  // the last "type" counts
        {R"({"type":"measure","type":5})", false, std::nullopt},
        // Not one JSON object naming a kind: nothing.
        {R"({"type":"measure","channels":[1,})", false, std::nullopt},
        {R"({"type":"measure","channels":[1]} x)", false, std::nullopt},
        {R"([" measure",[1]])", false, std::nullopt},
        {R"({"type":"measures"})", false, std::nullopt},
        {R"({"channels":[1]})", false, std::nullopt},
        {R"("measure")", false, std::nullopt},
        {R"(not json)", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = read_handshake_message(c.text);
        EXPECT_EQ(read.message.ok(), c.reads) << c.text;
        EXPECT_EQ(read.named, c.named) << c.text;
    }
}

TEST(HandshakeReader, AcceptedForms) {
    struct Case {
        std::string text;
        HandshakeMessage want;
    };
    ChannelMap map5;
    map5.map = {{"5", {2}}, {"10", {1}}};
    cvsb::registry::CalCurve curve;
    curve.channel = 3;
    curve.points = {cvsb::registry::CalPoint{440.0f, 1.5f}, CalPoint{1000.0f, -0.25f}};
    curve.device_uid = "dev";
    const std::vector<Case> cases = {
        {R"({"client_version":"1","jwt":"t","type":"hello"})", {Hello{"1", "t"}}},
        {R"({"type":"hello","client_version":"1","jwt":"t","extra":{"a":[1,{"b":null}]}})", {Hello{"1", "t"}}},
        {R"( ["hello","1","t"] )", {Hello{"1", "t"}}},
        {R"(["stop"])", {Stop{}}},
        {R"({"type":"stop","anything":[1,2]})", {Stop{}}},
        {R"({"type":"measure"})", {Measure{}}},
        {R"(["measure"])", {Measure{}}},
        {R"({"type":"measure","channels":[1,"2","all"]})",
         {Measure{MeasureChannels::list({ChannelRef::integer(1), ChannelRef::text("2"), ChannelRef::text("all")})}}},
        {R"({"type":"set_live_zone"})", {SetLiveZone{}}},
        {R"({"type":"set_live_zone","zone":null})", {SetLiveZone{}}},
        {R"({"type":"set_live_zone","zone":" A "})", {SetLiveZone{" A "}}},
        {R"({"type":"set_channel_map","map":{"5":[1],"10":[1],"5":[2]}})", {map5}},
        {R"({"type":"start","mode":{"synthesized_average":null}})", {Start{StartMode::SynthesizedAverage}}},
        {R"({"type":"channel_identity_frame","channel":1,"device_uid":"d"})", {identity(1, "d")}},
        {R"({"type":"cal_update","curve":{"channel":3,"vendor":null,"points":[[440,1.5],{"freq_hz":1000,"x":true,"db_offset":-0.25}],"device_uid":"dev","other":1}})",
         {CalUpdate{curve}}},
        {R"({"type":"hello_ack","helper_version":"x","n_channels":2,"sample_rate":48000,"os_family":"linux","open_failures":[{"os_name":"a","reason":"r","slot":null},[3,"b","s"]]})",
         {HelloAck{"x", 2, 48000, "linux", {OpenFailureFrame{std::nullopt, "a", "r"}, OpenFailureFrame{3, "b", "s"}}}}},
        {R"({"type":"stop","x":)" + nested(126) + "}", {Stop{}}},
        // "-0" has no fraction or exponent: the integer 0, wherever an integer goes.
        {R"({"type":"measure","channels":[-0]})", {Measure{MeasureChannels::list({ChannelRef::integer(0)})}}},
        {R"({"type":"measure","channels":-0})", {Measure{MeasureChannels::single(ChannelRef::integer(0))}}},
        {R"({"type":"hello_ack","helper_version":"x","n_channels":-0,"sample_rate":48000,"os_family":"linux"})",
         {HelloAck{"x", 0, 48000, "linux", {}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_ok(c.text), c.want) << c.text;

    // A channel map written back lists its keys in byte order.
    EXPECT_EQ(serialize_handshake_message({map5}), R"({"type":"set_channel_map","map":{"10":[1],"5":[2]},"reference":null})");
}

// Reader errors end up in the log, so a token is never quoted in them.
TEST(HandshakeReader, ErrorsNeverQuoteAToken) {
    const std::string token =
        "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJpbnN0YWxsX3Rva2VuIjoiYWJjIn0.c2lnbmF0dXJl";
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"\"" + token + "\"",
         "invalid type: string \"[redacted]\", expected internally tagged enum HandshakeMessage at line 1 column 83"},
        {R"({"type":"start","mode":")" + token + R"("})",
         "unknown variant `[redacted]`, expected `hybrid_light` or `synthesized_average` at line 1 column 107"},
        {R"({"type":")" + token + R"("})", "unknown variant `[redacted]`, " + kAllTags + " at line 1 column 91"},
        {R"({"type":"hello","client_version":")" + token + R"(","jwt":7})",
         "invalid type: integer `7`, expected a string at line 1 column 125"},
        {R"({"type":"measure","channels":[1.5,")" + token + R"("]})",
         "data did not match any variant of untagged enum MeasureChannels at line 1 column 119"},
    };
    for (const auto& c : cases) {
        auto r = read_handshake_message(c.text).message;
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
        EXPECT_EQ(r.error().message().find("eyJ"), std::string::npos);
    }
    // -0.0 keeps its fraction: a float, refused where an integer belongs.
    EXPECT_FALSE(read_handshake_message(R"({"type":"measure","channels":[-0.0]})").message.ok());
}

TEST(HandshakeReader, ChannelRefAndMeasureChannels) {
    struct RefCase {
        std::string json;
        std::optional<ChannelRef> want;
    };
    const std::vector<RefCase> refs = {
        {"5", ChannelRef::integer(5)},
        {"-3", ChannelRef::integer(-3)},
        {"9223372036854775807", ChannelRef::integer(INT64_MAX)},
        {"-9223372036854775808", ChannelRef::integer(INT64_MIN)},
        {"9223372036854775808", std::nullopt},
        {"3.0", std::nullopt},
        {"1e2", std::nullopt},
        {R"("3")", ChannelRef::text("3")},
        {R"("")", ChannelRef::text("")},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : refs) {
        auto r = deserialize_channel_ref(json(c.json));
        if (c.want) {
            ASSERT_TRUE(r.ok()) << c.json;
            EXPECT_EQ(r.value(), *c.want) << c.json;
        } else {
            ASSERT_FALSE(r.ok()) << c.json;
            EXPECT_EQ(r.error().message(), "data did not match any variant of untagged enum ChannelRef");
        }
    }

    struct MeasureCase {
        std::string json;
        std::optional<MeasureChannels> want;
    };
    const std::vector<MeasureCase> measures = {
        {R"([1,"2","all"])",
         MeasureChannels::list({ChannelRef::integer(1), ChannelRef::text("2"), ChannelRef::text("all")})},
        {"[]", MeasureChannels::list({})},
        {"[1,2.5]", std::nullopt},
        {"[null]", std::nullopt},
        {"[[1]]", std::nullopt},
        {R"("all")", default_measure_channels()},
        {"7", MeasureChannels::single(ChannelRef::integer(7))},
        {"{}", std::nullopt},
    };
    for (const auto& c : measures) {
        auto r = deserialize_measure_channels(json(c.json));
        if (c.want) {
            ASSERT_TRUE(r.ok()) << c.json;
            EXPECT_EQ(r.value(), *c.want) << c.json;
            std::string back;
            serialize_measure_channels(r.value(), back);
            EXPECT_EQ(deserialize_measure_channels(json(back)).value(), *c.want) << back;
        } else {
            ASSERT_FALSE(r.ok()) << c.json;
            EXPECT_EQ(r.error().message(), "data did not match any variant of untagged enum MeasureChannels");
        }
    }
}
