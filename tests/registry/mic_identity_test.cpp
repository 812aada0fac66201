/*
 * Checks how live OS channel names are bound to persistent mic ids kept in mic_identity.json. It
 * covers the id format, the matching rules, history upkeep and the exact JSON written. It also
 * covers recovery when the store is damaged, the random source fails or the file cannot be
 * written. Most tests write a store, call bind_mic_identities_with with the fixed clock kNow and a
 * fresh CountingRandom, then compare the returned bindings, the returned store and the file on
 * disk. The rule table also runs resolve_mic_ids_readonly over the original records to show the
 * read-only lookup agrees with binding, except that it never mints.
 */
#include "registry/mic_identity.hpp"

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "registry/registry_fixture.hpp"

namespace cvsb::registry {
namespace {

using testing_support::TempConfig;
using Names = std::vector<std::string>;

// Fixed current time handed to every bind. Records made by record() start at last_seen 5, so a
// value of kNow afterwards shows the bind touched that record.
constexpr std::uint64_t kNow = 1700000000;

// Mints "mic-0101..01", then "mic-0202..02", ...
class CountingRandom {
public:
    // Increments before filling, so the first draw is sixteen 0x01 bytes and the n-th draw is
    // sixteen n bytes. The fixture builds a new instance for each bind, so the first id it mints
    // is minted(1).
    Result<std::array<std::uint8_t, 16>> operator()() {
        std::array<std::uint8_t, 16> bytes{};
        bytes.fill(++n_);
        return bytes;
    }

private:
    std::uint8_t n_ = 0;
};

// Formats the same bytes the n-th CountingRandom draw yields, giving the id a test expects that
// draw to be minted as.
std::string minted(std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(n);
    return format_mic_id(bytes);
}

// Leaves both optional fields empty and defaults last_seen to 5, a value distinct from kNow.
MicRecord record(std::string id, Names history, std::uint64_t last_seen = 5) {
    return MicRecord{std::move(id), std::nullopt, std::move(history), last_seen, std::nullopt};
}

// Expected-binding builders: bound carries the id in state Bound, unbound carries no id in state
// Unbound, and both record the reason.
ChannelBinding bound(std::string id, BindReason why) { return {std::move(id), IdentityState::Bound, why}; }
ChannelBinding unbound(BindReason why) { return {std::nullopt, IdentityState::Unbound, why}; }

// Uses TempConfig's file, read and write helpers. store replaces the whole identity file, and bind
// pins the clock and the random source.
class MicIdentity : public TempConfig {
protected:
    std::filesystem::path path() const { return file("mic_identity.json"); }
    void store(const std::vector<MicRecord>& records) const {
        IdentityFile f;
        // Keyed by each record's own mic_id, so a later record with the same id replaces an
        // earlier one.
        for (const auto& r : records) f.mics[r.mic_id] = r;
        write("mic_identity.json", serialize_identity_file(f));
    }
    BindOutcome bind(const Names& names) {
        return bind_mic_identities_with(path(), names, kNow, CountingRandom{});
    }
};

TEST(MicIdFormat, IsMicAndThirtyTwoLowerHexDigitsInByteOrder) {
    std::array<std::uint8_t, 16> bytes{0x00, 0x01, 0xab, 0xff, 0x10, 0x20, 0x30, 0x40,
                                       0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0};
    // After the mic- prefix, each byte becomes two lowercase hex digits in array order with
    // leading zeros kept, e.g. 0x00 gives 00 and 0xab gives ab.
    EXPECT_EQ(format_mic_id(bytes), "mic-0001abff102030405060708090a0b0c0");
}

TEST_F(MicIdentity, MintsIdsAndWritesTheStoreInKeyOrder) {
    // No store exists yet, so each name is minted in channel order: USB Mic takes the first draw
    // and 2- USB Mic the second.
    auto out = bind_mic_identities_with(path(), {"USB Mic", "2- USB Mic"}, kNow, CountingRandom{});
    ASSERT_TRUE(out.persisted);
    EXPECT_EQ(out.bindings, (std::vector<ChannelBinding>{bound(minted(1), BindReason::Minted),
                                                         bound(minted(2), BindReason::Minted)}));
    const std::string id1 = minted(1), id2 = minted(2);
    // The file is written with version 1, two-space indents and records in key order, and the
    // expected text leaves out the record's empty optional fields.
    EXPECT_EQ(read("mic_identity.json"),
              "{\n"
              "  \"version\": 1,\n"
              "  \"mics\": {\n"
              "    \"" + id1 + "\": {\n"
              "      \"mic_id\": \"" + id1 + "\",\n"
              "      \"os_name_history\": [\n"
              "        \"USB Mic\"\n"
              "      ],\n"
              "      \"last_seen\": 1700000000\n"
              "    },\n"
              "    \"" + id2 + "\": {\n"
              "      \"mic_id\": \"" + id2 + "\",\n"
              "      \"os_name_history\": [\n"
              "        \"2- USB Mic\"\n"
              "      ],\n"
              "      \"last_seen\": 1700000000\n"
              "    }\n"
              "  }\n"
              "}");
    // The next start binds both back exactly.
    auto again = bind_mic_identities_with(path(), {"USB Mic", "2- USB Mic"}, kNow + 1, CountingRandom{});
    // Run at kNow + 1 with a fresh random source, nothing is minted, since both names now match a
    // stored history exactly.
    EXPECT_EQ(again.bindings, (std::vector<ChannelBinding>{bound(id1, BindReason::ExactName),
                                                           bound(id2, BindReason::ExactName)}));
}

// Table of binding rules. Each case starts from only its own records and checks the binding per
// live channel, the full set of stored histories and chosen last_seen values.
TEST_F(MicIdentity, BindingRules) {
    const std::string a = "USB Mic", a2 = "2- USB Mic", a3 = "3- USB Mic";
    struct Case {
        const char* what;
        std::vector<MicRecord> records;
        Names live;
        std::vector<ChannelBinding> bindings;
        std::map<std::string, Names> histories;  // expected afterwards (records of the store)
        // Only the listed ids are checked; an empty map checks no last_seen.
        std::map<std::string, std::uint64_t> last_seen;
    };
    // Worked traces the table expects. Two identical live names are both AmbiguousLive, and only
    // the third channel draws, so it gets minted(1). A history of eight plus a new alias drops n1
    // to stay at eight. A ten-name history whose newest name is live keeps the last eight, n3 to
    // a. An exact match on a in {a, x, a, a2} removes every earlier a before appending, giving {x,
    // a2, a}. In the normalised case, 4- USB Mic matches both 2- USB Mic and 3- USB Mic, so
    // neither record is chosen.
    const Case cases[] = {
        {"repeated live names mint nothing",
         {},
         {a, a, a2},
         {unbound(BindReason::AmbiguousLive), unbound(BindReason::AmbiguousLive), bound(minted(1), BindReason::Minted)},
         {{minted(1), {a2}}},
         {}},
        {"unique alias appends the new name",
         {record("mic-r", {a, a2})},
         {a3},
         {bound("mic-r", BindReason::UniqueAlias)},
         {{"mic-r", {a, a2, a3}}},
         {{"mic-r", kNow}}},
        {"exact match on an older name moves it to the end",
         {record("mic-r", {a, a2})},
         {a},
         {bound("mic-r", BindReason::ExactName)},
         {{"mic-r", {a2, a}}},
         {{"mic-r", kNow}}},
        {"exact match on the newest name only refreshes last_seen",
         {record("mic-r", {a, a2})},
         {a2},
         {bound("mic-r", BindReason::ExactName)},
         {{"mic-r", {a, a2}}},
         {{"mic-r", kNow}}},
        {"two exact matches are ambiguous and untouched",
         {record("mic-p", {a}), record("mic-q", {"Other", a})},
         {a},
         {unbound(BindReason::AmbiguousStore)},
         {{"mic-p", {a}}, {"mic-q", {"Other", a}}},
         {{"mic-p", 5}, {"mic-q", 5}}},
        {"two normalised matches are ambiguous",
         {record("mic-p", {a2}), record("mic-q", {a3})},
         {"4- USB Mic"},
         {unbound(BindReason::AmbiguousStore)},
         {{"mic-p", {a2}}, {"mic-q", {a3}}},
         {{"mic-p", 5}, {"mic-q", 5}}},
        {"a record whose newest name is another live channel is no candidate",
         {record("mic-r", {a})},
         {a2, a},
         {bound(minted(1), BindReason::Minted), bound("mic-r", BindReason::ExactName)},
         {{"mic-r", {a}}, {minted(1), {a2}}},
         {{"mic-r", kNow}}},
        {"a record claimed in this pass is not given out twice",
         {record("mic-r", {a})},
         {a2, a3},
         {bound("mic-r", BindReason::UniqueAlias), bound(minted(1), BindReason::Minted)},
         {{"mic-r", {a, a2}}, {minted(1), {a3}}},
         {}},
        {"a record with an empty history is no candidate",
         {record("mic-r", {})},
         {a},
         {bound(minted(1), BindReason::Minted)},
         {{"mic-r", {}}, {minted(1), {a}}},
         {{"mic-r", 5}}},
        {"a full history drops its oldest name",
         {record("mic-r", {"n1", "n2", "n3", "n4", "n5", "n6", "n7", a})},
         {a2},
         {bound("mic-r", BindReason::UniqueAlias)},
         {{"mic-r", {"n2", "n3", "n4", "n5", "n6", "n7", a, a2}}},
         {}},
        {"a long history whose newest name is live is trimmed to 8",
         {record("mic-r", {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", a})},
         {a},
         {bound("mic-r", BindReason::ExactName)},
         {{"mic-r", {"n3", "n4", "n5", "n6", "n7", "n8", "n9", a}}},
         {}},
        {"a repeated old name is removed before the append",
         {record("mic-r", {a, "x", a, a2})},
         {a},
         {bound("mic-r", BindReason::ExactName)},
         {{"mic-r", {"x", a2, a}}},
         {}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path());
        store(c.records);
        auto out = bind(c.live);
        // Every case expects the store to be written, even when no record changed.
        EXPECT_TRUE(out.persisted) << c.what;
        EXPECT_EQ(out.bindings, c.bindings) << c.what;
        auto written = parse_identity_file(read("mic_identity.json"));
        ASSERT_TRUE(written.ok()) << c.what;
        // The store returned by the bind must equal what was written, so out.store reflects the
        // persisted state.
        EXPECT_EQ(*written, out.store) << c.what;
        // The size check makes any extra record, such as an unexpected mint, fail the case.
        EXPECT_EQ(written->mics.size(), c.histories.size()) << c.what;
        for (const auto& [id, history] : c.histories) {
            ASSERT_TRUE(written->mics.contains(id)) << c.what << ": " << id;
            EXPECT_EQ(written->mics[id].os_name_history, history) << c.what << ": " << id;
        }
        for (const auto& [id, seen] : c.last_seen) EXPECT_EQ(written->mics[id].last_seen, seen) << c.what << ": " << id;

        // The read-only lookup follows the same rules against the original store.
        IdentityFile original;
        // Rebuilt from the case's records because the bind has already rewritten the file.
        for (const auto& r : c.records) original.mics[r.mic_id] = r;
        auto ids = resolve_mic_ids_readonly(original, c.live);
        ASSERT_EQ(ids.size(), c.live.size()) << c.what;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // The read-only lookup never mints, so a channel the bind minted for must come back
            // empty. Ambiguous channels are empty in both.
            auto expected = c.bindings[i].why == BindReason::Minted ? std::nullopt : c.bindings[i].mic_id;
            EXPECT_EQ(ids[i], expected) << c.what << ": name " << i;
        }
    }
}

// Version 7 is read and written back as 1. The expected text keeps the record's label and
// preset_slot but has neither the top-level future nor the per-record x. The minted id sorts
// before mic-r because its key continues with 0, which orders before r.
TEST_F(MicIdentity, KeepsUnknownFieldsAndWritesVersionOne) {
    write("mic_identity.json", R"({"version": 7, "future": true, "mics": {
        "mic-r": {"mic_id": "mic-r", "label": "Front", "os_name_history": ["A"], "preset_slot": "Car#0", "x": 1}}})");
    auto out = bind({"A", "B"});
    EXPECT_EQ(out.bindings, (std::vector<ChannelBinding>{bound("mic-r", BindReason::ExactName),
                                                         bound(minted(1), BindReason::Minted)}));
    EXPECT_EQ(read("mic_identity.json"),
              "{\n"
              "  \"version\": 1,\n"
              "  \"mics\": {\n"
              "    \"mic-01010101010101010101010101010101\": {\n"
              "      \"mic_id\": \"mic-01010101010101010101010101010101\",\n"
              "      \"os_name_history\": [\n"
              "        \"B\"\n"
              "      ],\n"
              "      \"last_seen\": 1700000000\n"
              "    },\n"
              "    \"mic-r\": {\n"
              "      \"mic_id\": \"mic-r\",\n"
              "      \"label\": \"Front\",\n"
              "      \"os_name_history\": [\n"
              "        \"A\"\n"
              "      ],\n"
              "      \"last_seen\": 1700000000,\n"
              "      \"preset_slot\": \"Car#0\"\n"
              "    }\n"
              "  }\n"
              "}");
}

TEST_F(MicIdentity, EmptyNameListStillRewritesTheStore) {
    // Even with no names to bind, the file is rewritten as an empty version-1 store, replacing
    // version 3.
    write("mic_identity.json", R"({"version": 3})");
    auto out = bind({});
    EXPECT_TRUE(out.persisted);
    EXPECT_TRUE(out.bindings.empty());
    EXPECT_EQ(read("mic_identity.json"), "{\n  \"version\": 1,\n  \"mics\": {}\n}");
}

// The record is stored under key-x but names mic-r. Binding reports its mic_id, yet the expected
// store leaves last_seen at 9 and adds no mic-r key.
TEST_F(MicIdentity, RecordUnderAForeignKeyBindsButIsNotUpdated) {
    write("mic_identity.json",
          R"({"version": 1, "mics": {"key-x": {"mic_id": "mic-r", "os_name_history": ["A"], "last_seen": 9}}})");
    auto out = bind({"A"});
    EXPECT_EQ(out.bindings, (std::vector<ChannelBinding>{bound("mic-r", BindReason::ExactName)}));
    EXPECT_EQ(out.store.mics.at("key-x").last_seen, 9u);
    EXPECT_FALSE(out.store.mics.contains("mic-r"));
}

TEST_F(MicIdentity, UnparsableStoreIsReplacedAndKeptAsUnreadable) {
    // Each text is rejected: a missing version, a duplicate key at top or record level, a negative
    // last_seen, a record without mic_id, mics as an array, and trailing content after the object.
    const char* cases[] = {
        R"({"mics": {}})",
        R"({"version": 1, "version": 1})",
        R"({"version": 1, "mics": {"m": {"mic_id": "m", "mic_id": "m"}}})",
        R"({"version": 1, "mics": {"m": {"mic_id": "m", "last_seen": -1}}})",
        R"({"version": 1, "mics": {"m": {"os_name_history": []}}})",
        R"({"version": 1, "mics": []})",
        R"({"version": 1}{})",
    };
    for (const char* bad : cases) {
        write("mic_identity.json", bad);
        // Removed each round so the content check below reads this case's text and not a copy left
        // by an earlier case.
        std::filesystem::remove(file("mic_identity.json.unreadable"));
        cvsb::logging::start_capture();
        auto out = bind({"A"});
        std::string log = cvsb::logging::end_capture();
        EXPECT_NE(log.find("mic identity file unreadable — continuing with every channel unbound"), std::string::npos)
            << bad;
        // After a reset the store counts as empty, so the only channel is minted with the first
        // draw.
        EXPECT_EQ(out.bindings, (std::vector<ChannelBinding>{bound(minted(1), BindReason::Minted)})) << bad;
        EXPECT_TRUE(out.persisted) << bad;
        // The loss of the old ids is told: why, and where the old file went.
        ASSERT_TRUE(out.reset) << bad;
        // The reason carries the parser's position, seen here by the text at line.
        EXPECT_NE(out.reset->why.find(" at line "), std::string::npos) << out.reset->why;
        EXPECT_EQ(out.reset->kept_as, file("mic_identity.json.unreadable"));
        EXPECT_NE(log.find("mic ids reset — calibrations and names stored under the old ids no longer apply kept_as=" +
                           file("mic_identity.json.unreadable").string()),
                  std::string::npos)
            << log;
        // The damaged text is kept byte for byte, while the main file is replaced by a parsable
        // store.
        EXPECT_EQ(read("mic_identity.json.unreadable"), bad);
        EXPECT_TRUE(parse_identity_file(read("mic_identity.json")).ok()) << bad;
    }
}

TEST_F(MicIdentity, RandomFailureLeavesThatChannelUnbound) {
    int calls = 0;
    // The first draw fails and the second yields sixteen 7 bytes; calls is captured by reference
    // so the count survives across draws.
    RandomSource flaky = [&]() -> Result<std::array<std::uint8_t, 16>> {
        if (++calls == 1) return Error("entropy unavailable");
        std::array<std::uint8_t, 16> bytes{};
        bytes.fill(7);
        return bytes;
    };
    cvsb::logging::start_capture();
    auto out = bind_mic_identities_with(path(), {"A", "B"}, kNow, flaky);
    std::string log = cvsb::logging::end_capture();
    EXPECT_NE(log.find("could not mint a mic id"), std::string::npos);
    // The failed channel is reported Unbound with reason AmbiguousStore, B takes the second draw,
    // and only B's record is stored.
    EXPECT_EQ(out.bindings, (std::vector<ChannelBinding>{unbound(BindReason::AmbiguousStore),
                                                         bound(minted(7), BindReason::Minted)}));
    EXPECT_EQ(out.store.mics.size(), 1u);
}

TEST_F(MicIdentity, UnwritableStoreKeepsTheBindingsForThisRun) {
    cvsb::logging::start_capture();
    // The parent directory does not exist, so the write fails.
    auto out = bind_mic_identities_with(dir() / "missing" / "mic_identity.json", {"A"}, kNow, CountingRandom{});
    // An Error in place of a path stands for having no config directory; binding still runs.
    auto no_dir = bind_mic_identities_with(Error("no per-user config directory on this OS"), {"A"}, kNow,
                                           CountingRandom{});
    std::string log = cvsb::logging::end_capture();
    EXPECT_FALSE(out.persisted);
    EXPECT_FALSE(no_dir.persisted);
    // Bindings are returned even though nothing was saved.
    EXPECT_EQ(out.bindings, (std::vector<ChannelBinding>{bound(minted(1), BindReason::Minted)}));
    EXPECT_NE(log.find("could not persist mic identities — bindings are session-only"), std::string::npos);
    // The log names the target path of the failed write.
    EXPECT_NE(log.find("persist mic identities to "), std::string::npos);
}

TEST_F(MicIdentity, ReadOnlyLookupWritesNothing) {
    // The lookup resolves 2- A to mic-r through its stored name A, returns no id for the unknown
    // B, and leaves the file byte-identical.
    store({record("mic-r", {"A"})});
    const std::string before = read("mic_identity.json");
    auto loaded = load_identity_store();
    EXPECT_EQ(resolve_mic_ids_readonly(loaded, {"2- A", "B"}),
              (std::vector<std::optional<std::string>>{"mic-r", std::nullopt}));
    EXPECT_EQ(read("mic_identity.json"), before);
}

TEST_F(MicIdentity, StateAndReasonTexts) {
    // Each text is a lowercase snake_case form of its enumerator.
    EXPECT_EQ(identity_state_text(IdentityState::Bound), "bound");
    EXPECT_EQ(identity_state_text(IdentityState::Unbound), "unbound");
    EXPECT_EQ(identity_state_text(IdentityState::Absent), "absent");
    EXPECT_EQ(bind_reason_text(BindReason::ExactName), "exact_name");
    EXPECT_EQ(bind_reason_text(BindReason::UniqueAlias), "unique_alias");
    EXPECT_EQ(bind_reason_text(BindReason::Minted), "minted");
    EXPECT_EQ(bind_reason_text(BindReason::AmbiguousStore), "ambiguous_store");
    EXPECT_EQ(bind_reason_text(BindReason::AmbiguousLive), "ambiguous_live");
}

}  // namespace
}  // namespace cvsb::registry
