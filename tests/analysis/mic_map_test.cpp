/*
 * Checks MicSelection, the shared state that decides which channels are measured. Resolving a
 * request through a channel map gives a measure mask, a live zone gives a live mask, and an
 * attached exclusion list is applied on top. compute_active_mask combines the three. Changes are
 * accepted only from the generation that last took ownership via take. A takeover or widen drops
 * the stored request, and a release by the owner also drops the map. The free functions
 * channel_ref_is_integer, resolve_channel_request and split_zone_tags are checked case by case.
 */
#include "analysis/mic_map.hpp"

#include <gtest/gtest.h>

using namespace cvsb::analysis;
using cvsb::protocol::ChannelMap;
using cvsb::protocol::ChannelRef;
using cvsb::protocol::MeasureChannels;
using Mask = std::vector<std::uint8_t>;
using Ids = std::vector<std::int64_t>;

namespace {

// Short helpers that build a list request, an integer reference and a text reference.
MeasureChannels list(std::vector<ChannelRef> refs) { return MeasureChannels::list(std::move(refs)); }
ChannelRef I(std::int64_t v) { return ChannelRef::integer(v); }
ChannelRef T(std::string v) { return ChannelRef::text(std::move(v)); }

// A selection of n channels owned by generation 1.
MicSelectionHandle owned(std::size_t n) {
    // next_generation hands out an id, and take makes that generation the owner, without which
    // every apply call is refused.
    auto sel = new_mic_selection(n);
    auto g = sel->next_generation();
    sel->take(g);
    return sel;
}

}  // namespace

TEST(MicSelection, FreshSelectionAndGenerations) {
    auto sel = new_mic_selection(4);
    auto s = sel->snapshot();
    // A fresh selection measures and keeps live every channel, stores nothing and has owner 0.
    // Generations start at 1 and increase by one per call.
    EXPECT_EQ(s.measure_mask, Mask({1, 1, 1, 1}));
    EXPECT_EQ(s.live_mask, Mask({1, 1, 1, 1}));
    EXPECT_FALSE(s.live_zone);
    EXPECT_FALSE(s.channel_map);
    EXPECT_FALSE(s.last_request);
    EXPECT_EQ(s.owner, 0u);
    EXPECT_EQ(sel->n_channels(), 4u);
    EXPECT_EQ(sel->next_generation(), 1u);
    EXPECT_EQ(sel->next_generation(), 2u);
    EXPECT_FALSE(sel->has_channel_map());
}

TEST(MicSelection, ActiveMaskCombinesMeasureLiveAndExclusion) {
    auto sel = owned(4);
    // Nothing attached yet: nobody is excluded.
    EXPECT_EQ(sel->compute_active_mask(), Mask({1, 1, 1, 1}));

    ChannelMap map;
    map.map = {{"1", {0, 1, 2}}};
    ASSERT_TRUE(sel->apply_channel_map(1, map));
    ASSERT_TRUE(sel->apply_measure(1, list({I(1)})));  // measure 0..2
    ASSERT_EQ(sel->apply_live_zone(1, std::string("a"), {std::string("b"), std::string("a"), std::string("a"),
                                                          std::string("a")})
                  .kind,
              LiveZoneOutcome::Kind::Applied);  // live 1..3
    // Map "1" → {0, 1, 2} makes the measure mask 1,1,1,0. Zone "a" matches channels 1 to 3, giving
    // the live mask 0,1,1,1. Their AND is 0,1,1,0.
    EXPECT_EQ(sel->compute_active_mask(), Mask({0, 1, 1, 0}));

    auto excluded = new_excluded_channels(4);
    sel->attach_excluded_channels(excluded);
    excluded->set(2, true);
    // The exclusion list is read at each call, so setting channel 2 after attaching it takes
    // effect at once.
    EXPECT_EQ(sel->compute_active_mask(), Mask({0, 1, 0, 0}));

    // A shorter flag list only excludes what it covers; the reused buffer keeps its length.
    auto shorter = new_excluded_channels(2);
    shorter->set(1, true);
    sel->attach_excluded_channels(shorter);
    Mask out(9, 7);
    // The output buffer, prefilled with nine 7s, comes back holding exactly the four-channel mask.
    // The two-entry list excludes channel 1 only.
    sel->compute_active_mask(out);
    EXPECT_EQ(out, Mask({0, 0, 1, 0}));
    // Attaching the shorter list drops the selection's hold on the first one, leaving this test
    // the only owner.
    EXPECT_EQ(excluded.use_count(), 1) << "the handle stored before is released";
}

TEST(MicSelection, ChannelRefIntegerRule) {
    struct Case {
        ChannelRef ref;
        std::optional<std::int64_t> want;
    };
    // Integers pass as is. Text passes after trimming blanks, including no-break and ideographic
    // spaces. It may carry one sign and leading zeros, and must fit in int64: 2^63 is rejected.
    // Decimals, exponents, hex, words and inner spaces are rejected.
    const Case cases[] = {
        {I(-3), -3},
        {T("7"), 7},
        {T(" 5 "), 5},
        {T("\u00a05\u3000"), 5},
        {T("007"), 7},
        {T("+12"), 12},
        {T("-0"), 0},
        {T("-9223372036854775808"), INT64_MIN},
        {T("9223372036854775807"), INT64_MAX},
        {T("9223372036854775808"), std::nullopt},
        {T("+"), std::nullopt},
        {T("-"), std::nullopt},
        {T("+-5"), std::nullopt},
        {T(""), std::nullopt},
        {T("  "), std::nullopt},
        {T("1.0"), std::nullopt},
        {T("1e3"), std::nullopt},
        {T("0x10"), std::nullopt},
        {T("all"), std::nullopt},
        {T("1 2"), std::nullopt},
    };
    for (const auto& c : cases) {
        std::string name;
        // The reference is formatted only to name the failing case.
        cvsb::protocol::fmt_channel_ref(c.ref, name);
        EXPECT_EQ(channel_ref_is_integer(c.ref), c.want) << name;
    }
}

TEST(MicSelection, ResolveChannelRequest) {
    ChannelMapTable table;
    // Channel 3 maps to mic 0 and 5 to mic 2. 8 maps to mic 9, past n = 4, and 9 maps to nothing.
    table.entries = {{3, {0}}, {5, {2}}, {8, {9}}, {9, {}}};
    std::vector<ChannelRef> sixty_five(65, I(3)), sixty_four(64, I(3));
    struct Case {
        const char* name;
        MeasureChannels req;
        bool with_table;
        Mask mask;
        Ids requested, unknown;
        bool fell_back;
    };
    // Expected masks and lists follow these rules. A non-list request, an empty list, a list over
    // 64 items, no integer items or no table all fall back to every channel. Items that don't
    // parse are dropped, and duplicates are kept in requested and unknown. When a list has known
    // channels, unknown ids do not widen it, as in "known and unknown" giving 1,0,0,0.
    const Case cases[] = {
        {"default all", cvsb::protocol::default_measure_channels(), true, {1, 1, 1, 1}, {}, {}, true},
        {"zone word", MeasureChannels::single(T("stage")), true, {1, 1, 1, 1}, {}, {}, true},
        {"mixed list", list({I(3), T("x"), T(" 5 ")}), true, {1, 0, 1, 0}, {3, 5}, {}, false},
        {"unknown only", list({I(7)}), true, {1, 1, 1, 1}, {7}, {7}, true},
        {"known and unknown", list({I(3), I(7), I(7)}), true, {1, 0, 0, 0}, {3, 7, 7}, {7, 7}, false},
        {"65 items", MeasureChannels::list(sixty_five), true, {1, 1, 1, 1}, {}, {}, true},
        {"64 items", MeasureChannels::list(sixty_four), true, {1, 0, 0, 0}, Ids(64, 3), {}, false},
        {"empty list", list({}), true, {1, 1, 1, 1}, {}, {}, true},
        {"no integers", list({T("a"), T("b")}), true, {1, 1, 1, 1}, {}, {}, true},
        {"no table", list({I(2)}), false, {1, 1, 1, 1}, {2}, {}, true},
        {"single int", MeasureChannels::single(I(5)), true, {0, 0, 1, 0}, {5}, {}, false},
        // Indices beyond n and empty lists select nothing and are not unknown.
        {"out of range only", list({I(8), I(9)}), true, {1, 1, 1, 1}, {8, 9}, {}, true},
    };
    for (const auto& c : cases) {
        auto r = resolve_channel_request(c.req, c.with_table ? &table : nullptr, 4);
        EXPECT_EQ(r.mask, c.mask) << c.name;
        EXPECT_EQ(r.requested, c.requested) << c.name;
        EXPECT_EQ(r.unknown_channels, c.unknown) << c.name;
        EXPECT_EQ(r.fell_back, c.fell_back) << c.name;
    }
}

TEST(MicSelection, MeasureBeforeMapIsReresolvedByLaterMap) {
    auto sel = owned(4);
    // With no map yet, the request falls back to all channels but is stored with requested {2}.
    auto r = sel->apply_measure(1, list({I(2)}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->fell_back);
    EXPECT_EQ(r->requested, Ids({2}));
    EXPECT_EQ(sel->snapshot().measure_mask, Mask({1, 1, 1, 1}));

    ChannelMap map;
    map.map = {{"2", {1, 3}}, {"4", {0}}};
    map.reference = std::vector<std::uint32_t>{0};
    // Storing a map re-resolves the stored request: 2 → {1, 3}. resolved_mics lists those mic
    // indices, and the reference list passes through unchanged.
    auto out = sel->apply_channel_map(1, map);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->resolved_mics, Mask({1, 3}));
    EXPECT_FALSE(out->fell_back);
    EXPECT_EQ(out->channels_mapped, 2u);
    EXPECT_EQ(out->reference, std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0}));
    EXPECT_TRUE(sel->has_channel_map());
    EXPECT_EQ(sel->compute_active_mask(), Mask({0, 1, 0, 1}));
}

TEST(MicSelection, ChannelMapKeysAndLimits) {
    auto sel = owned(4);
    // 1, 01 and +1 all parse to 1: the key last in byte order ("1") wins; abc is dropped.
    ChannelMap map;
    // Keys are parsed with the integer rule, so "01", "+1" and "1" collide. In byte order "+1" <
    // "01" < "1", so the entry for "1", mic 2, is kept. "abc" and "" fail to parse, giving 2
    // dropped keys.
    map.map = {{"01", {0}}, {"+1", {1}}, {"1", {2}}, {"abc", {3}}, {"", {3}}};
    auto out = sel->apply_channel_map(1, map);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->channels_mapped, 1u);
    EXPECT_EQ(out->dropped_keys, 2u);
    EXPECT_FALSE(out->fell_back);
    EXPECT_EQ(out->resolved_mics, Mask({0, 1, 2, 3}));
    EXPECT_EQ(sel->snapshot().channel_map->entries.at(1), std::vector<std::uint32_t>({2}));

    // 65 entries are refused as a whole; 64 are accepted.
    ChannelMap big;
    for (int i = 0; i < 65; ++i) big.map[std::to_string(i)] = {0};
    // A 65-entry map is refused whole, and the previous one-entry map stays stored.
    EXPECT_FALSE(sel->apply_channel_map(1, big));
    EXPECT_EQ(sel->snapshot().channel_map->entries.size(), 1u);
    big.map.erase("64");
    ASSERT_TRUE(sel->apply_channel_map(1, big));
    EXPECT_EQ(sel->snapshot().channel_map->entries.size(), 64u);

    // A map whose keys are all dropped still counts as stored; a stored request then
    // resolves to the whole array with every id unknown.
    ASSERT_TRUE(sel->apply_measure(1, list({I(1), I(2)})));
    ChannelMap junk;
    junk.map = {{"x", {0}}};
    // Every key is dropped, yet the map is stored. The stored request for 1 and 2 no longer finds
    // a channel and falls back.
    out = sel->apply_channel_map(1, junk);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->channels_mapped, 0u);
    EXPECT_TRUE(out->fell_back);
    EXPECT_TRUE(sel->has_channel_map());
    auto r = sel->apply_measure(1, list({I(1), I(2)}));
    EXPECT_EQ(r->unknown_channels, Ids({1, 2}));
    EXPECT_TRUE(r->fell_back);
}

TEST(MicSelection, LiveZone) {
    auto sel = owned(2);
    std::vector<std::optional<std::string>> zones = {std::string("Lane 1:R, Lane 2:L"), std::string("Lane 2:L")};

    // A tag is the text before the colon, matched ignoring case, so "lane 1" tags only channel 0.
    // live and muted list channel indices.
    auto out = sel->apply_live_zone(1, std::string("lane 1"), zones);
    ASSERT_EQ(out.kind, LiveZoneOutcome::Kind::Applied);
    EXPECT_EQ(out.live, Mask({0}));
    EXPECT_EQ(out.muted, Mask({1}));
    EXPECT_EQ(sel->read_live_zone(), "lane 1");

    // Blanks around the request still match; the zone is stored as received.
    out = sel->apply_live_zone(1, std::string("  LANE 2 "), zones);
    ASSERT_EQ(out.kind, LiveZoneOutcome::Kind::Applied);
    EXPECT_EQ(out.live, Mask({0, 1}));
    EXPECT_EQ(sel->read_live_zone(), "  LANE 2 ");

    // No match, or an empty zone: refused, nothing changes.
    for (std::string z : {"Lane 3", "", "  "}) {
        out = sel->apply_live_zone(1, z, zones);
        ASSERT_EQ(out.kind, LiveZoneOutcome::Kind::NoMicTagged) << z;
        EXPECT_EQ(out.error, "no mic is tagged for zone \"" + z + "\"");
        EXPECT_EQ(sel->read_live_zone(), "  LANE 2 ");
        EXPECT_EQ(sel->split_live_mask().first, Mask({0, 1}));
    }

    // A zone list shorter than n: channels beyond it are untagged.
    out = sel->apply_live_zone(1, std::string("Lane 2"), {std::nullopt});
    EXPECT_EQ(out.kind, LiveZoneOutcome::Kind::NoMicTagged);

    out = sel->apply_live_zone(1, std::string("Lane 1"), zones);
    EXPECT_EQ(sel->compute_active_mask(), Mask({1, 0}));
    // No zone makes every channel live with none muted, and clears the stored zone.
    out = sel->apply_live_zone(1, std::nullopt, zones);
    ASSERT_EQ(out.kind, LiveZoneOutcome::Kind::Applied);
    EXPECT_EQ(out.live, Mask({0, 1}));
    EXPECT_TRUE(out.muted.empty());
    EXPECT_FALSE(sel->read_live_zone());
}

TEST(MicSelection, SplitZoneTags) {
    using Tags = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Case {
        const char* zone;
        Tags want;
    };
    // Tags split on commas, are trimmed, and empty pieces are dropped. The last colon separates
    // name and side. If either side would be empty, the whole piece is the name, as in "Lane 1:"
    // and ":R".
    const Case cases[] = {
        {"Lane 1:R, Lane 2:L", {{"Lane 1", "R"}, {"Lane 2", "L"}}},
        {" Lane 1 ", {{"Lane 1", std::nullopt}}},
        {"Lane 1:", {{"Lane 1:", std::nullopt}}},
        {":R", {{":R", std::nullopt}}},
        {"a:b:c", {{"a:b", "c"}}},
        {"a : b", {{"a", "b"}}},
        {",, x ,", {{"x", std::nullopt}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_zone_tags(c.zone), c.want) << c.zone;
}

TEST(MicSelection, OwnershipByGeneration) {
    auto sel = new_mic_selection(3);
    auto a = sel->next_generation();
    auto b = sel->next_generation();
    std::vector<std::optional<std::string>> zones = {std::string("z"), std::nullopt, std::nullopt};

    // Before any take nobody owns it: every request is refused.
    EXPECT_FALSE(sel->apply_measure(a, list({I(1)})));

    sel->take(a);
    ChannelMap map;
    map.map = {{"1", {1}}};
    ASSERT_TRUE(sel->apply_channel_map(a, map));
    ASSERT_TRUE(sel->apply_measure(a, list({I(1)})));
    ASSERT_EQ(sel->apply_live_zone(a, std::string("z"), zones).kind, LiveZoneOutcome::Kind::Applied);

    // B takes over: map and request cleared, measure widened, the live zone stays.
    sel->take(b);
    auto s = sel->snapshot();
    EXPECT_EQ(s.owner, b);
    EXPECT_EQ(s.measure_mask, Mask({1, 1, 1}));
    EXPECT_FALSE(s.channel_map);
    EXPECT_FALSE(s.last_request);
    EXPECT_EQ(s.live_zone, "z");
    EXPECT_EQ(s.live_mask, Mask({1, 0, 0}));

    // A is refused everywhere and its end leaves B's selection alone.
    ASSERT_TRUE(sel->apply_measure(b, list({I(5)})));
    EXPECT_FALSE(sel->apply_channel_map(a, map));
    EXPECT_FALSE(sel->apply_measure(a, list({I(1)})));
    EXPECT_EQ(sel->apply_live_zone(a, std::nullopt, zones).kind, LiveZoneOutcome::Kind::NotOwner);
    sel->widen(a);
    sel->release(a);
    s = sel->snapshot();
    EXPECT_EQ(s.owner, b);
    EXPECT_TRUE(s.last_request);

    // Widen by the owner keeps the map but drops the request.
    ASSERT_TRUE(sel->apply_channel_map(b, map));
    ASSERT_TRUE(sel->apply_measure(b, list({I(1)})));
    EXPECT_EQ(sel->snapshot().measure_mask, Mask({0, 1, 0}));
    // A widen by the owner drops only the request: the mask returns to all ones and the map stays.
    sel->widen(b);
    s = sel->snapshot();
    EXPECT_EQ(s.measure_mask, Mask({1, 1, 1}));
    EXPECT_TRUE(s.channel_map);
    EXPECT_FALSE(s.last_request);

    // The owner's release: unowned, whole array measured, but the live zone still limits.
    sel->release(b);
    s = sel->snapshot();
    EXPECT_EQ(s.owner, 0u);
    EXPECT_FALSE(s.channel_map);
    // After release, the measure mask is whole, but the zone "z" still leaves only channel 0
    // active.
    EXPECT_EQ(sel->compute_active_mask(), Mask({1, 0, 0}));
}
