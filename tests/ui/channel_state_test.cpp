#include "ui/channel_state.hpp"

#include <gtest/gtest.h>

#include "ui/mic_fixture.hpp"

namespace cvsb::ui {
namespace {

class ChannelStateTest : public testing_support::MicFixture {
protected:
    // What the last frame drew in the scope of row i: in the array editor (above
    // the "Microphones" heading) or in the grid (below it).
    std::vector<DrawnItem> drawn_in(const std::string& scope, bool grid) const {
        std::vector<DrawnItem> out;
        bool below = false;
        for (const auto& d : drawn()) {
            if (d.kind == DrawnItem::Kind::Label && d.text == "Microphones") below = true;
            if (below == grid && d.key.starts_with(scope + "/")) out.push_back(d);
        }
        return out;
    }
    // A status of the array editor as a whole: a column too narrow for it shows
    // a brief form with the whole on hover.
    static std::string whole_text(const DrawnItem& d) { return d.hover_text.empty() ? d.text : d.hover_text; }
    static const DrawnItem* first(const std::vector<DrawnItem>& items, DrawnItem::Kind kind, std::size_t skip = 0) {
        for (const auto& d : items) {
            if (d.kind == kind && skip-- == 0) return &d;
        }
        return nullptr;
    }
};

// The three places that say whether a mic takes part (the grid's Source cell,
// its inclusion button and the array editor's Status cell) read one state, so
// a mic whose source is gone reads as gone in all of them.
TEST_F(ChannelStateTest, GridEditorAndButtonAgreeOnEachMic) {
    struct Case {
        const char* name;
        std::uint8_t state;
        bool stream_failed, silent, excluded;
        const char* source;
        Rgb source_colour;
        const char* editor;
        Rgb editor_colour;
        const char* button;
        bool enabled;
    };
    const Case cases[] = {
        {"live", capture::kSlotLive, false, false, false, "live", kGreen, "● capturing", kGreen, "✅ In array", true},
        {"starting", capture::kSlotStarting, false, false, false, "starting", kGray, "● starting", kGray, "✅ In array",
         true},
        {"silent", capture::kSlotLive, false, true, false, "live · silent — check +48V phantom / cable / input gain",
         kAmber, "● capturing · silent", kAmber, "✅ In array", true},
        {"unplugged", capture::kSlotAbsent, false, false, false, "absent", kRed,
         "absent — out of the average until it returns", kRed, "⛔ Absent", false},
        // The stream's own failure counts before the analysis notices the quiet ring.
        {"stream failed", capture::kSlotLive, true, true, false, "absent", kRed,
         "absent — out of the average until it returns", kRed, "⛔ Absent", false},
        {"excluded", capture::kSlotLive, false, false, true, "live", kGreen, "muted now — drops from array on save",
         kAmber, "🚫 Excluded", true},
        {"excluded, then unplugged", capture::kSlotAbsent, false, false, true, "absent", kRed,
         "muted now — drops from array on save", kAmber, "🚫 Excluded", true},
    };
    for (const Case& c : cases) {
        capture::SlotStatus& status = add_mic(std::string("Mic ") + c.name);
        status.state = c.state;
        status.stream_failed = c.stream_failed;
        status.silent = c.silent;
    }
    start();
    for (std::size_t i = 0; i < std::size(cases); ++i) app().state->excluded_channels->set(i, cases[i].excluded);
    frame();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string scope = "row " + std::to_string(i);
        const auto grid = drawn_in(scope, true);
        const auto editor = drawn_in(scope, false);

        const auto source = std::find_if(grid.begin(), grid.end(), [&](const DrawnItem& d) { return d.text == c.source; });
        ASSERT_NE(source, grid.end()) << "no Source cell \"" << c.source << "\"";
        EXPECT_EQ(source->look, body().in(c.source_colour));

        const DrawnItem* button = first(grid, DrawnItem::Kind::Button, 2);  // after Load file and Flat cal
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text, c.button);
        EXPECT_EQ(button->enabled, c.enabled);

        ASSERT_FALSE(editor.empty());
        // Said whole, or briefly with the whole on hover where the column is narrow.
        EXPECT_EQ(whole_text(editor.back()), c.editor);
        EXPECT_EQ(editor.back().look, body().in(c.editor_colour));
        EXPECT_EQ(first(editor, DrawnItem::Kind::Checkbox)->checked, !c.excluded);
    }

    // The disabled button takes no click; the hover says why.
    const auto unplugged = drawn_in("row 3", true);
    const DrawnItem* absent = first(unplugged, DrawnItem::Kind::Button, 2);
    EXPECT_EQ(absent->hover_text, "This mic delivers no samples: it is out of the spatial average until it returns.");
    frame({"row 3/⛔ Absent"});
    EXPECT_FALSE(app().page.last_action.has_value());
    EXPECT_FALSE(app().state->excluded_channels->snapshot()[3]);
}

// A mic that comes back reads as capturing again everywhere in the next frame.
TEST_F(ChannelStateTest, AMicThatReturnsReadsLiveAgain) {
    capture::SlotStatus& status = add_mic("Returning Mic");
    status.state = capture::kSlotAbsent;
    start();
    frame();
    EXPECT_TRUE(std::any_of(drawn().begin(), drawn().end(), [](const DrawnItem& d) {
        return whole_text(d) == "absent — out of the average until it returns";
    }));
    EXPECT_TRUE(shows("⛔ Absent"));
    status.state = capture::kSlotLive;
    frame();
    EXPECT_TRUE(shows("● capturing"));
    EXPECT_TRUE(shows("live"));
    EXPECT_TRUE(shows("✅ In array"));
    EXPECT_FALSE(shows("⛔ Absent"));
}

TEST(ReadChannelState, NoStatusReadsUnknownAndStaysAveraged) {
    const ChannelState none = read_channel_state(nullptr, false);
    EXPECT_EQ(none.source, SourceState::Unknown);
    EXPECT_TRUE(none.averaged());
    EXPECT_FALSE(read_channel_state(nullptr, true).averaged());
    EXPECT_EQ(channel_state_at({}, 4).source, SourceState::Unknown);
}

}  // namespace
}  // namespace cvsb::ui
