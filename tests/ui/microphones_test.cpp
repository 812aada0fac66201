#include "ui/microphones.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui_internal.h>  // the windows' scroll bars
#include <gtest/gtest.h>

#include "ui/mic_fixture.hpp"

namespace cvsb::ui {
namespace {

class MicrophonesTest : public testing_support::MicFixture {};

const std::string kSilentTip =
    "This input has delivered nothing but digital silence (≤ −120 dBFS) for over five seconds. The stream is open and "
    "on time, so the fault is upstream of the interface: +48V phantom power off, XLR unplugged, or the input gain at "
    "zero.";
const std::string kInterleaveTip =
    "Which interleaved slot of this device feeds the channel, and whether it is still delivering samples. A channel "
    "that goes quiet is excluded from the average and reports the floor — its slot is kept, never silently "
    "re-indexed.";
const std::string kSilent = " · silent — check +48V phantom / cable / input gain";

struct SourceCase {
    const char* name;
    std::uint8_t state;
    std::uint16_t channels, selected;
    bool locked, silent;
    const char* error;
    SourceCell want;
};

TEST(DescribeSource, StatePickSilenceAndError) {
    const SourceCase cases[] = {
        {"starting mono", 0, 1, 0, false, false, nullptr, {"starting", kGray, kInterleaveTip}},
        {"live mono", 1, 1, 0, false, false, nullptr, {"live", kGreen, kInterleaveTip}},
        {"live pick, still listening", 1, 4, 2, false, false, nullptr,
         {"live · ch 2 of 4 (still listening)", kGreen, kInterleaveTip}},
        {"live pick, locked", 1, 2, 1, true, false, nullptr, {"live · ch 1 of 2 (locked on signal)", kGreen,
                                                               kInterleaveTip}},
        {"absent hole", 2, 1, 0, false, false, nullptr, {"absent", kRed, kInterleaveTip}},
        {"unknown state reads as starting", 9, 1, 0, false, false, nullptr, {"starting", kGray, kInterleaveTip}},
        {"silent live mono", 1, 1, 0, false, true, nullptr, {"live" + kSilent, kAmber, kSilentTip}},
        {"silent after the pick", 1, 2, 0, true, true, nullptr,
         {"live · ch 0 of 2 (locked on signal)" + kSilent, kAmber, kSilentTip}},
        {"silent but absent", 2, 1, 0, false, true, nullptr, {"absent", kRed, kInterleaveTip}},
        {"stream error wins the tooltip", 2, 1, 0, false, true, "device unplugged",
         {"absent", kRed, "Last stream error: device unplugged"}},
        {"error on a silent live slot", 1, 1, 0, false, true, "overrun",
         {"live" + kSilent, kAmber, "Last stream error: overrun"}},
    };
    for (const auto& c : cases) {
        capture::SlotStatus status(c.channels, c.selected, c.locked, c.state);
        status.silent = c.silent;
        if (c.error) capture::set_last_error_text(status, c.error);
        const SourceCell got = describe_source(read_channel_state(&status, false));
        EXPECT_EQ(got.text, c.want.text) << c.name;
        EXPECT_EQ(got.colour, c.want.colour) << c.name;
        EXPECT_EQ(got.tooltip, c.want.tooltip) << c.name;
    }
    const SourceCell none = describe_source(read_channel_state(nullptr, false));
    EXPECT_EQ(none.text, "—");
    EXPECT_EQ(none.colour, kGray);
    EXPECT_EQ(none.tooltip, "");
}

TEST(FieldCommits, LeavingAlwaysCommitsEnterOnlyWithAChange) {
    struct Case {
        bool changed, lost, enter, commits;
    };
    const Case cases[] = {
        {false, false, false, false}, {true, false, false, false},  // typing alone records nothing
        {false, true, false, true},   {true, true, false, true},    // leaving commits, changed or not
        {true, false, true, true},    {false, false, true, false},  // Enter commits only a change of this frame
        {false, true, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(field_commits(FieldEvents{c.changed, c.lost, c.enter}), c.commits)
            << "changed " << c.changed << " lost " << c.lost << " enter " << c.enter;
    }
}

std::vector<std::string> texts(const std::vector<DrawnItem>& items) {
    std::vector<std::string> out;
    for (const auto& d : items) out.push_back(d.text);
    return out;
}

// A row: CH and Name, the action buttons on the line under Name, then Zone,
// Listening pos., Cal, Source and the maker's details.
TEST_F(MicrophonesTest, BoundMicRowShowsItsCellsInOrder) {
    add_mic("USB Mic A").channels = 2;
    state().descriptors[0].vendor = "Acme";
    state().descriptors[0].serial = "SN-1";
    state().descriptors[0].channel = 5;
    start();
    grid();

    const auto header = texts(std::vector<DrawnItem>(grid_drawn().begin(), grid_drawn().begin() + 9));
    EXPECT_EQ(header, (std::vector<std::string>{"CH", "Name", "Zone", "Listening pos.", "Cal", "Source", "Vendor",
                                                "Product", "Serial"}));
    EXPECT_EQ(grid_drawn()[0].look, body().with_strong());

    const auto cells = row("row 0");
    ASSERT_EQ(cells.size(), 12u);
    EXPECT_EQ(cells[0].text, "5");
    EXPECT_EQ(cells[0].look, mono());
    EXPECT_EQ(cells[1].kind, DrawnItem::Kind::TextField);
    EXPECT_EQ(cells[1].hint, "USB Mic A");
    EXPECT_EQ(cells[1].hover_text, "USB Mic A#ch0");
    EXPECT_EQ(texts({cells.begin() + 2, cells.begin() + 5}),
              (std::vector<std::string>{"📂 Load file", "📐 Flat cal", "✅ In array"}));
    EXPECT_EQ(cells[3].hover_text,
              "Apply a flat (no correction) calibration instantly — no file needed. Use when your mic is already flat "
              "or to quickly proceed without an OEM .cal file.");
    EXPECT_EQ(cells[5].kind, DrawnItem::Kind::TextField);
    EXPECT_EQ(cells[5].hint, "Lane 1:R, Lane 2:L");
    EXPECT_EQ(cells[6].kind, DrawnItem::Kind::Radio);
    EXPECT_FALSE(cells[6].checked);
    EXPECT_EQ(cells[6].hover_text, "Used for distance/delay and full-system measurements.");
    EXPECT_EQ(texts({cells.begin() + 7, cells.end()}),
              (std::vector<std::string>{"⚠ no", "live · ch 0 of 2 (still listening)", "Acme", "USB Mic A", "SN-1"}));
    EXPECT_EQ(cells[7].look, body().in(kAmber));
    EXPECT_EQ(cells[8].look, body().in(kGreen));
    EXPECT_EQ(cells[11].look, mono());
}

TEST_F(MicrophonesTest, ChannelWithoutNamesShowsItsUidAndPlaceholders) {
    add_mic("Bare");
    add_mic("Gone Mic").state = capture::kSlotAbsent;  // a hole of the running capture
    add_mic("Quiet").silent = true;
    state().descriptors[0].product.reset();
    state().descriptors[1].product.reset();
    state().descriptors[1].device_uid = "Gone Mic";
    state().has_cal->replace({true});
    start();
    app().state->has_cal->replace({true});  // shorter than the channels: the rest read as clear
    app().state->excluded_channels->set(1, true);
    grid();

    const auto bare = row("row 0");
    EXPECT_EQ(bare[1].hint, "Bare#ch0");
    EXPECT_EQ(texts({bare.begin() + 2, bare.end()}),
              (std::vector<std::string>{"📂 Load file", "📐 Flat cal", "🗑 Remove", "✅ In array", "", "", "✅ yes",
                                        "live", "?", "?", "—"}));
    EXPECT_EQ(bare[8].look, body().in(kGreen));

    const auto hole = row("row 1");
    EXPECT_EQ(hole[1].hint, "Gone Mic");
    EXPECT_EQ(hole[4].text, "🚫 Excluded");
    EXPECT_EQ(hole[8].text, "absent");
    EXPECT_EQ(hole[8].look, body().in(kRed));

    const auto quiet = row("row 2");
    EXPECT_EQ(quiet.size(), 12u);  // no Remove without a calibration
    EXPECT_EQ(quiet[7].text, "⚠ no");
    EXPECT_EQ(quiet[8].text, "live" + kSilent);
    EXPECT_EQ(quiet[8].hover_text, kSilentTip);
}

TEST_F(MicrophonesTest, MissingMembersFollowTheChannels) {
    add_mic("Here");
    start();
    app().page.picker_rows = {
        {0, "Here", {}, {}, {}, {}, 1, true, true, true},
        {{}, "Desk Interface", std::string("Left"), {}, {}, std::uint16_t{0}, 2, false, false, true},
        {{}, "Old Mic", std::string("  "), {}, {}, std::uint16_t{0}, 1, false, false, true},
        {{}, "Whole Mic", {}, {}, {}, {}, 1, false, false, true}};
    const auto requests = grid({.clicks = {"missing 1/🗑 Remove"}});
    EXPECT_EQ(requests.drop_member, 1u);

    const auto labelled = row("missing 0");
    EXPECT_EQ(texts(labelled), (std::vector<std::string>{"—", "Left — ch 1", "Desk Interface", "🗑 Remove", "—", "—",
                                                         "", "not connected", "—", "—", "—"}));
    EXPECT_EQ(labelled[1].look, body().in(kGray));
    EXPECT_EQ(labelled[2].look, small().in(kGray));
    EXPECT_EQ(labelled[2].hover_text, "Name saved with the array. Windows may have renumbered this device since.");
    EXPECT_EQ(labelled[3].hover_text, "Drop this mic from the saved array (Save & restart to apply).");
    EXPECT_EQ(labelled[7].look, body().in(kAmber));

    EXPECT_EQ(texts(row("missing 1"))[1], "Old Mic — ch 1");  // a blank label is no label
    EXPECT_EQ(texts(row("missing 1"))[2], "🗑 Remove");        // and gives no second line
    EXPECT_EQ(texts(row("missing 2"))[1], "Whole Mic");
    EXPECT_EQ(grid_drawn().back().key, "missing 2/—");  // the grid ends there
}

TEST_F(MicrophonesTest, FieldsCommitOnLeavingOrOnEnterWithAChange) {
    add_mic("A");
    add_mic("B");
    start();
    // Typing alone records nothing, and the buffer keeps the text.
    EXPECT_TRUE(grid({.fields = {{.key = "row 0/Name", .typed = "Front"}}}).name_commits.empty());
    EXPECT_EQ(app().page.name_edits[0], "Front");
    // Leaving the field commits what it holds.
    auto left = grid({.fields = {{.key = "row 0/Name", .leave = true}}});
    EXPECT_EQ(left.name_commits, (std::vector<std::pair<std::size_t, std::string>>{{0, "Front"}}));
    // Enter in the frame that changed the text commits it; Enter alone does not.
    auto entered = grid({.fields = {{.key = "row 1/Zone", .typed = "Lane 1:R"}}, .enter = true});
    EXPECT_EQ(entered.zone_commits, (std::vector<std::pair<std::size_t, std::string>>{{1, "Lane 1:R"}}));
    EXPECT_TRUE(entered.name_commits.empty());
    EXPECT_TRUE(grid({.enter = true}).zone_commits.empty());
    // Leaving an unchanged field still commits (the action filters it out).
    auto both = grid({.fields = {{.key = "row 1/Name", .leave = true}, {.key = "row 0/Zone", .leave = true}}});
    EXPECT_EQ(both.name_commits, (std::vector<std::pair<std::size_t, std::string>>{{1, ""}}));
    EXPECT_EQ(both.zone_commits, (std::vector<std::pair<std::size_t, std::string>>{{0, ""}}));
}

TEST_F(MicrophonesTest, ButtonsRecordTheirChannel) {
    add_mic("A");
    add_mic("B");
    add_mic("C");
    testing::edit_cell(*state().mic_labels, [](auto& l) { l[1].reference = true; });
    start();
    app().state->has_cal->replace({false, false, true});
    auto r = grid({.clicks = {"row 0/📂 Load file", "row 1/📐 Flat cal", "row 2/🗑 Remove", "row 2/✅ In array",
                               "row 1/Listening pos."}});
    EXPECT_EQ(r.load_cal, 0u);
    EXPECT_EQ(r.flat_cal, 1u);
    EXPECT_EQ(r.remove_cal, 2u);
    EXPECT_EQ(r.toggle_excluded, 2u);
    EXPECT_FALSE(r.listening_position.has_value());  // already the listening position
    EXPECT_TRUE(row("row 1")[6].checked);

    // The later click of one kind wins.
    r = grid({.clicks = {"row 0/Listening pos.", "row 2/Listening pos.", "row 0/✅ In array", "row 1/✅ In array"}});
    EXPECT_EQ(r.listening_position, 2u);
    EXPECT_EQ(r.toggle_excluded, 1u);
    EXPECT_FALSE(r.load_cal || r.flat_cal || r.remove_cal || r.drop_member);
}

// 18 mics with long product names: at the default width and at the minimum one,
// every action button of every row is in view, none behind the sideways scroll.
TEST_F(MicrophonesTest, EveryActionIsWithinReachAtNarrowWidths) {
    for (int n = 0; n < 18; ++n) {
        add_mic(fmt::format("USB Measurement Microphone With A Rather Long Product Name {}", n)).silent = n % 3 == 0;
    }
    start();
    {
        std::vector<bool> has_cal(18, false);
        has_cal[4] = true;
        app().state->has_cal->replace(std::move(has_cal));
    }
    app().page.picker_rows.push_back({{}, "Gone Mic", {}, {}, {}, {}, 1, false, false, true});
    ImGui::GetIO().DisplaySize.y = 6000.0f;  // every row in view up and down
    for (float width : {520.0f, 400.0f}) {
        ImGui::GetIO().DisplaySize.x = width;
        for (int f = 0; f < 3; ++f) frame();  // the layout settles
        int buttons = 0;
        for (const DrawnItem& d : drawn()) {
            if (d.kind != DrawnItem::Kind::Button || !(d.key.starts_with("row ") || d.key.starts_with("missing "))) {
                continue;
            }
            ++buttons;
            EXPECT_TRUE(fully_visible(d)) << d.key << " at " << width << " px: x " << d.min.x << ".." << d.max.x
                                           << ", shown " << d.clip_min.x << ".." << d.clip_max.x;
            EXPECT_LE(d.max.x, width) << d.key;
        }
        EXPECT_EQ(buttons, 18 * 3 + 1 + 1) << width;  // Load, Flat, In array; one Remove; the missing mic's Remove
    }
}

// Nothing moves under the pointer while the program runs: a mic going silent
// (a longer Source text) or getting a calibration (Remove appears) leaves every
// field and button of its row where it was. In a wide window the long Source
// text shows whole; in a narrow one it is cut and shown whole on hover.
TEST_F(MicrophonesTest, ButtonsStayPutWhenTheRowChanges) {
    add_mic("Front").channels = 4;
    add_mic("Rear");
    ImGui::GetIO().DisplaySize.x = 1270.0f;
    start();
    frame();
    frame();
    auto places = [this] {
        std::vector<std::pair<std::string, float>> out;
        for (const DrawnItem& d : drawn()) {
            if (d.key.starts_with("row ") && d.kind != DrawnItem::Kind::Label) out.emplace_back(d.key, d.min.x);
        }
        return out;
    };
    const auto before = places();
    ASSERT_FALSE(before.empty());
    capture::SlotStatus& front = *(*app().state->slot_statuses)[0];
    front.silent = true;
    capture::set_last_error_text(front, "overrun");
    app().state->has_cal->replace({true, true});
    frame();
    frame();
    auto after = places();
    std::erase_if(after, [](const auto& p) { return p.first.ends_with("🗑 Remove"); });
    EXPECT_EQ(after, before);
    EXPECT_TRUE(shows("🗑 Remove"));

    const std::string silent = "live · ch 0 of 4 (still listening) · silent — check +48V phantom / cable / input gain";
    ASSERT_NE(find(silent), nullptr);
    EXPECT_EQ(find(silent)->shown, "");  // whole
    EXPECT_TRUE(fully_visible(*find(silent)));

    ImGui::GetIO().DisplaySize.x = 520.0f;
    frame();
    frame();
    const DrawnItem* source = find(silent);
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->shown.ends_with("…")) << source->shown;
    EXPECT_TRUE(source->shown.starts_with("live · ch 0 of 4")) << source->shown;
    EXPECT_EQ(source->hover_text, "Last stream error: overrun");
}

// The text columns take the width there is: Name and Zone keep their narrow
// widths at 520 px and grow in a wide window, where the Source column holds the
// longest text its mic can show.
TEST_F(MicrophonesTest, TextColumnsTakeTheWidthThereIs) {
    add_mic("Front").channels = 4;
    add_mic("Rear");
    start();
    auto width_of = [this](const std::string& key) {
        for (const DrawnItem& d : drawn()) {
            if (d.key == key) return d.max.x - d.min.x;
        }
        return -1.0f;
    };
    std::vector<float> names, zones;
    for (float w : {520.0f, 1400.0f, 1920.0f}) {
        ImGui::GetIO().DisplaySize.x = w;
        frame();
        frame();
        names.push_back(width_of("row 0/Name"));
        zones.push_back(width_of("row 0/Zone"));
        EXPECT_EQ(width_of("row 1/Name"), names.back()) << "every row alike at " << w;
    }
    EXPECT_EQ(names[0], 120.0f);
    EXPECT_EQ(zones[0], 96.0f);
    EXPECT_GT(names[1], names[0]);
    EXPECT_GT(zones[1], zones[0]);
    EXPECT_GE(names[2], names[1]);
    EXPECT_LE(names[2], 360.0f);
    EXPECT_LE(zones[2], 300.0f);
    // At 1920 px nothing of the grid is cut or out of view sideways.
    for (const DrawnItem& d : drawn()) {
        if (!d.key.starts_with("row ")) continue;
        EXPECT_EQ(d.shown, "") << d.key;
        EXPECT_LE(d.max.x, 1920.0f) << d.key;
    }
}

// With 18 mics the page has the only vertical scroll bar: the grid is as tall as
// its rows (it scrolls only sideways), and the wheel over it takes the page down
// past every row to the sections below.
TEST_F(MicrophonesTest, OneVerticalScrollBarWith18Mics) {
    for (int n = 0; n < 18; ++n) add_mic(fmt::format("Mic {}", n));
    start();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(520.0f, 620.0f);
    frame();
    frame();
    auto item = [this](std::string_view key) -> const DrawnItem* {
        for (const DrawnItem& d : drawn()) {
            if (d.key == key) return &d;
        }
        return nullptr;
    };
    std::vector<bool> row_seen(18, false);
    bool page_went_on = false;
    for (int turn = 0; turn < 300 && !page_went_on; ++turn) {
        io.MousePos = ImVec2(turn % 2 ? 200.0f : 190.0f, 400.0f);
        io.MouseWheel = -1.0f;
        frame();
        std::vector<std::string> scrolling;  // the windows showing a vertical scroll bar
        for (const ImGuiWindow* window : GImGui->Windows) {
            if (window->Active && window->ScrollbarY) scrolling.emplace_back(window->Name);
        }
        ASSERT_EQ(scrolling.size(), 1u) << fmt::format("{}", fmt::join(scrolling, ", "));
        EXPECT_TRUE(scrolling[0].ends_with("central_panel") || scrolling[0].find("/central_panel_") != std::string::npos)
            << scrolling[0];
        EXPECT_EQ(scrolling[0].find("mic_grid"), std::string::npos) << scrolling[0];
        for (int n = 0; n < 18; ++n) {
            const DrawnItem* load = item(fmt::format("row {}/📂 Load file", n));
            if (load && fully_visible(*load)) row_seen[n] = true;
        }
        const DrawnItem* how_to = item("How to use");
        page_went_on = how_to && fully_visible(*how_to);
    }
    EXPECT_EQ(std::count(row_seen.begin(), row_seen.end(), true), 18) << "rows the wheel never brought into view";
    EXPECT_TRUE(page_went_on) << "the wheel never took the page on past the grid";
}

TEST_F(MicrophonesTest, SectionSizesTheEditBuffersToTheChannels) {
    add_mic("A");
    add_mic("B");
    start();
    app().page.name_edits = {"x"};
    app().page.zone_edits = {"a", "b", "c"};
    frame();
    EXPECT_EQ(app().page.name_edits, (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(app().page.zone_edits, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace cvsb::ui
