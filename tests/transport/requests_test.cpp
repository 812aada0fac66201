// What a connection answers, without a socket: the greeting built from the
// shared capture state, and the replies to the mic-selection requests for the
// owner and for a connection that lost the selection.
#include "transport/requests.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/os_family.hpp"
#include "registry/mic_labels.hpp"

namespace cvsb::transport {
namespace {

using namespace protocol;

class Requests : public ::testing::Test {
protected:
    // Three channels: a bound mic, an unbound one, and a saved slot without a device.
    Requests()
        : ctx{.ws_stream = WsStream(boost::beast::tcp_stream(ioc)),
              .jwt_public_key_pem = {},
              .install_token = {},
              .origin = {},
              .channel_identities = {},
              .pipeline = {},
              .eviction_rx = {},
              .mic_selection = {},
              .mic_labels = {},
              .slot_statuses = {},
              .open_failures = {},
              .portal_issuer = {},
              .stream_claim = {},
              .awaiting_hello = {},
              .peer_log = {}} {
        auto descs = std::make_shared<std::vector<capture::ChannelDescriptor>>();
        auto slots = std::make_shared<std::vector<std::shared_ptr<capture::SlotStatus>>>();
        for (int i = 0; i < 3; ++i) {
            capture::ChannelDescriptor d;
            d.device_uid = "Mic " + std::to_string(i);
            d.channel = static_cast<std::uint8_t>(i);
            if (i != 1) d.mic_id = "mic-" + std::to_string(i);
            descs->push_back(d);
            slots->push_back(std::make_shared<capture::SlotStatus>());
        }
        (*slots)[1]->silent = true;
        (*slots)[2]->state = capture::kSlotAbsent;
        (*slots)[2]->silent = true;  // an absent slot is never reported silent
        ctx.channel_identities = descs;
        ctx.slot_statuses = slots;
        ctx.mic_labels = std::make_shared<registry::ChannelLabelTable>(std::vector<registry::ChannelLabel>{
            registry::ChannelLabel{"  Front  ", "  rear , left ", true}, registry::ChannelLabel{"   ", "rear", false}, registry::ChannelLabel{}});
        ctx.open_failures = std::make_shared<const std::vector<OpenFailureFrame>>(
            std::vector<OpenFailureFrame>{OpenFailureFrame{2, "Mic 2", "not connected"}});
        ctx.mic_selection = analysis::new_mic_selection(3);
        ctx.mic_selection->attach_excluded_channels(analysis::new_excluded_channels(3));
        owner = ctx.mic_selection->next_generation();
        ctx.mic_selection->take(owner);
    }

    boost::asio::io_context ioc;
    ConnectionContext ctx;
    std::uint64_t owner = 0;
};

TEST_F(Requests, GreetingDescribesTheCaptureAndEveryChannel) {
    const HelloAck ack = make_hello_ack(ctx);
    EXPECT_EQ(ack.n_channels, 3);
    EXPECT_EQ(ack.sample_rate, 48000u);
    EXPECT_EQ(ack.os_family, platform::os_family_name());
    EXPECT_EQ(ack.open_failures, (std::vector<OpenFailureFrame>{OpenFailureFrame{2, "Mic 2", "not connected"}}));

    const auto frames = make_identity_frames(ctx);
    ASSERT_EQ(frames.size(), 3u);
    struct Want {
        std::optional<std::string> label, zone, mic_id;
        bool reference, silent;
        std::string identity_state;
    };
    const Want want[] = {
        {"Front", "rear , left", "mic-0", true, false, "bound"},  // trimmed, the inner spaces kept
        {std::nullopt, "rear", std::nullopt, false, true, "unbound"},  // a blank name is none
        {std::nullopt, std::nullopt, "mic-2", false, false, "absent"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].channel, i);
        EXPECT_EQ(frames[i].device_uid, "Mic " + std::to_string(i));
        EXPECT_EQ(frames[i].os_name, frames[i].device_uid);
        EXPECT_EQ(frames[i].label, want[i].label);
        EXPECT_EQ(frames[i].zone, want[i].zone);
        EXPECT_EQ(frames[i].mic_id, want[i].mic_id);
        EXPECT_EQ(frames[i].reference, want[i].reference);
        EXPECT_EQ(frames[i].silent, want[i].silent);
        EXPECT_EQ(frames[i].identity_state, want[i].identity_state);
    }
}

TEST_F(Requests, OnlyTheOwnerGetsItsSelectionRequestsAnswered) {
    ChannelMap map;
    map.map = {{"10", {0}}, {"11", {2}}};
    auto mapped = answer_channel_map(ctx, owner, map, false);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(std::get<ChannelMapAck>(mapped->value), (ChannelMapAck{2, false, {0, 1, 2}}));

    auto measured = answer_measure(ctx, owner, Measure{MeasureChannels::list({ChannelRef::integer(11),
                                                                              ChannelRef::integer(99)})},
                                   false);
    ASSERT_TRUE(measured);
    EXPECT_EQ(std::get<MeasureAck>(measured->value), (MeasureAck{{11, 99}, {2}, false, {99}}));

    ChannelMap too_big;
    for (int k = 0; k <= static_cast<int>(analysis::kMaxMapEntries); ++k) too_big.map[std::to_string(k)] = {0};
    EXPECT_FALSE(answer_channel_map(ctx, owner, too_big, false));

    auto zoned = answer_live_zone(ctx, owner, SetLiveZone{"left"}, false);
    EXPECT_EQ(std::get<SetLiveZoneAck>(zoned.value), (SetLiveZoneAck{"left", {0}, {1, 2}, std::nullopt}));
    // A zone no mic carries is refused; the reply holds the zone and masks in force.
    auto refused = answer_live_zone(ctx, owner, SetLiveZone{"roof"}, false);
    const auto& ack = std::get<SetLiveZoneAck>(refused.value);
    EXPECT_TRUE(ack.error);
    EXPECT_EQ(ack.zone, "left");
    EXPECT_EQ(ack.live, std::vector<std::uint8_t>{0});

    // A newer connection took the selection: nothing changes for the old one.
    const auto newer = ctx.mic_selection->next_generation();
    ctx.mic_selection->take(newer);
    EXPECT_FALSE(answer_channel_map(ctx, owner, map, false));
    EXPECT_FALSE(answer_measure(ctx, owner, Measure{}, false));
    auto lost = answer_live_zone(ctx, owner, SetLiveZone{}, false);
    EXPECT_EQ(std::get<SetLiveZoneAck>(lost.value).error, analysis::make_selection_lost_message());
}

}  // namespace
}  // namespace cvsb::transport
