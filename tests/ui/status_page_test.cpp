#include "ui/status_page.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "ui/ui_fixture.hpp"
#include "util/utf8.hpp"

namespace cvsb::ui {
namespace {

class StatusPageTest : public testing_support::UiFixture {
protected:
    // The value drawn right after a key of the Helper status grid.
    std::string value_of(std::string_view key) const {
        const auto& d = drawn();
        for (std::size_t i = 0; i + 1 < d.size(); ++i) {
            if (d[i].text == key) return d[i + 1].text;
        }
        return "<no key " + std::string(key) + ">";
    }
    // The texts drawn between two texts (exclusive).
    std::vector<std::string> texts_between(std::string_view from, std::string_view to) const {
        std::vector<std::string> out;
        bool in = false;
        for (const auto& d : drawn()) {
            if (d.text == to) break;
            if (in && d.kind != DrawnItem::Kind::Separator) out.push_back(d.text);
            if (d.text == from) in = true;
        }
        return out;
    }
};

TEST_F(StatusPageTest, HelperStatusGridShowsTheRunningProgram) {
    add_channel("Mic A");
    add_channel("Mic B");
    state().sample_rate = 44100;
    state().port = 7868;
    state().topology = capture::CaptureTopology::MultiDevice;
    start();
    frame();
    EXPECT_EQ(value_of("Helper version"), "0.9.9");
    EXPECT_EQ(value_of("Platform"), "linux");
    EXPECT_EQ(value_of("Sample rate"), "44100 Hz");
    EXPECT_EQ(value_of("Capture topology"), "MultiDevice (multiple USB mics on a hub)");
    EXPECT_EQ(value_of("Channels detected"), "2");
    EXPECT_EQ(value_of("WebSocket endpoint"), "ws://127.0.0.1:7868");
    EXPECT_EQ(value_of("Pairing code"), "0123-4567-89ab-cdef-0123-4567-89ab-cdef");
    const DrawnItem* key = find("Pairing code");
    EXPECT_EQ(key->look, body().in(kGray));
    EXPECT_EQ(find("0123-4567-89ab-cdef-0123-4567-89ab-cdef")->look, mono().in(kHeadingBlue));
    EXPECT_FALSE(shows("⚠ Mic ids were reset — calibrations and names stored under the old ids no longer apply"));
}

// A start that lost the stored mic ids says so under the Helper status, with
// why, the kept file and what to do; a normal start shows nothing of it.
TEST_F(StatusPageTest, MicIdResetIsToldUnderTheHelperStatus) {
    add_channel("Mic A");
    state().mic_id_reset = registry::IdentityReset{"expected value at line 1 column 1", "/cfg/mic_identity.json.unreadable"};
    start();
    frame();
    const std::string headline =
        "⚠ Mic ids were reset — calibrations and names stored under the old ids no longer apply";
    EXPECT_EQ(texts_between("Paste this into the portal's Mic Array panel once to pair.", "Mic array — detected inputs"),
              (std::vector<std::string>{
                  headline,
                  "mic_identity.json could not be read (expected value at line 1 column 1), so every mic got a new id. "
                  "The old file was kept as:",
                  std::filesystem::path("/cfg/mic_identity.json.unreadable").string(),
                  "Restore it (see the README) or load the calibrations again.",
                  "Start at log-in",
              }));
    EXPECT_EQ(find(headline)->look, body().with_strong().in(kAmber));
}

TEST_F(StatusPageTest, MicIdResetWithoutAKeptFile) {
    state().mic_id_reset = registry::IdentityReset{"Is a directory (os error 21)", std::nullopt};
    start();
    frame();
    EXPECT_TRUE(shows("mic_identity.json could not be read (Is a directory (os error 21)), so every mic got a new id. "
                      "Calibrations apply again once the file can be read."));
}

// The top panel's title, version and Quit never overlap: below the minimum
// size (a tiling window manager may force 300 x 300) the version gives way,
// then the title is cut; Quit stays whole and in the window.
TEST_F(StatusPageTest, TopPanelNeverOverlapsAtAnyWidth) {
    start();
    for (float width : {520.0f, 400.0f, 300.0f, 200.0f}) {
        ImGui::GetIO().DisplaySize = ImVec2(width, 300.0f);
        frame();
        frame();
        std::vector<const DrawnItem*> row;
        for (const DrawnItem& d : drawn()) {
            if (d.text == "Corvella Sonobridge" || d.text == "v0.9.9" || d.text == "⏻ Quit") row.push_back(&d);
        }
        ASSERT_GE(row.size(), 2u) << width;
        for (std::size_t i = 1; i < row.size(); ++i) {
            EXPECT_LT(row[i - 1]->max.x, row[i]->min.x) << row[i - 1]->text << " reaches over " << row[i]->text
                                                         << " at " << width << " px";
        }
        EXPECT_EQ(row.back()->text, "⏻ Quit");
        EXPECT_LE(row.back()->max.x, width) << width;
        EXPECT_EQ(row.size() == 3, width >= 400.0f) << "the version shows only where it fits, at " << width;
    }
    // Where the title is cut it reads whole on hover.
    EXPECT_TRUE(find("Corvella Sonobridge")->shown.ends_with("…"));
}

TEST(TopologyText, EveryByteHasAText) {
    EXPECT_EQ(topology_text(capture::CaptureTopology::SingleMultiChannelDevice),
              "SingleMultiChannelDevice (one interface, N channels)");
    EXPECT_EQ(topology_text(capture::CaptureTopology::MultiDevice), "MultiDevice (multiple USB mics on a hub)");
}

TEST_F(StatusPageTest, CopyButtonsPutTheirTextOnTheClipboard) {
    state().log = logging::LogHandle{};
    start();
    frame({"📋 Copy pairing code"});
    EXPECT_STREQ(ImGui::GetClipboardText(), "0123-4567-89ab-cdef-0123-4567-89ab-cdef");
    EXPECT_EQ(find("Paste this into the portal's Mic Array panel once to pair.")->look, body().with_weak());
}

// A copy button reads "✅ Copied" for two seconds after a click, in its own
// place: nothing on the page moves (the hint beside it keeps its lines), the
// keyboard's frame stays on it, and the waiting window takes the word away when
// the time is up.
TEST_F(StatusPageTest, CopyButtonsConfirmInTheirOwnPlaceForAMoment) {
    const std::string path = "/home/u/.config/Corvella/Sonobridge/logs/helper.log";
    add_channel("Mic A");
    start();
    app().page.log_status = logging::LogStatus{path, std::nullopt, 0, 0, true, true, true, std::nullopt};
    app().page.log_status_at = app().services.now() + std::chrono::hours(1);  // kept through the test
    // Where everything is drawn, in drawing order (the copy button's own text aside).
    auto places = [this] {
        std::vector<std::pair<ImVec2, ImVec2>> out;
        for (const DrawnItem& d : drawn()) out.emplace_back(d.min, d.max);
        return out;
    };
    auto same = [](const std::vector<std::pair<ImVec2, ImVec2>>& a, const std::vector<std::pair<ImVec2, ImVec2>>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].first.x != b[i].first.x || a[i].first.y != b[i].first.y || a[i].second.x != b[i].second.x ||
                a[i].second.y != b[i].second.y) {
                return false;
            }
        }
        return true;
    };
    for (float width : {520.0f, 780.0f}) {
        ImGui::GetIO().DisplaySize.x = width;
        frame();
        frame();
        EXPECT_FALSE(shows("✅ Copied"));
        const auto before = places();
        for (const char* button : {"📋 Copy pairing code", "📋 Copy path"}) {
            SCOPED_TRACE(button);
            frame({button});
            EXPECT_TRUE(wants_next_frame(app()));
            frame();
            const DrawnItem* copied = find("✅ Copied");
            ASSERT_NE(copied, nullptr);
            EXPECT_EQ(copied->kind, DrawnItem::Kind::Button);
            EXPECT_FALSE(shows(button)) << "the button itself says it";
            EXPECT_EQ(std::count_if(drawn().begin(), drawn().end(),
                                    [](const DrawnItem& d) { return d.text == "✅ Copied"; }),
                      1);
            EXPECT_TRUE(same(places(), before)) << "something moved at " << width << " px";
            advance(std::chrono::milliseconds(1900));
            EXPECT_FALSE(shown_changed(app()));
            advance(std::chrono::milliseconds(100));
            EXPECT_TRUE(shown_changed(app()));
            frame();
            EXPECT_FALSE(shows("✅ Copied"));
            EXPECT_TRUE(same(places(), before));
        }
    }
}

// Without an audio source the page says there are no microphones; a message
// (a failed save of the array editor) still shows, in the message line.
TEST_F(StatusPageTest, NoAudioSourceShowsNoMicrophones) {
    start();
    app().page.last_action = ActionStatus{true, "Save failed: disk full", {}};
    frame();
    EXPECT_EQ(value_of("Channels detected"), "0");
    EXPECT_EQ(value_of("WebSocket endpoint"), "—");  // no portal server runs: no port to show
    const std::string no_mics =
        "No microphones detected — calibration controls appear per-mic. Plug in your USB mics and restart the helper "
        "to load or calibrate them.";
    ASSERT_TRUE(shows(no_mics));
    EXPECT_EQ(find(no_mics)->look, body().in(kRed));
    EXPECT_TRUE(shows("❌ Save failed: disk full"));
    EXPECT_FALSE(shows("Calibration and exclude/include changes take effect immediately."));
}

// The last action's message is the window's message line: at its foot, under
// the page and out of it (the note follows the grid directly), "✅ " in green
// or "❌ " in red, one line high at least; a long message takes more lines, up
// to four, and the page gives way at its foot, never at its top.
TEST_F(StatusPageTest, LastActionShowsInTheMessageLineAtTheWindowsFoot) {
    add_channel("Mic A");
    start();
    frame();
    // No message yet: the note follows the grid's last cell.
    EXPECT_EQ(texts_between("✅ In array", "Calibration and exclude/include changes take effect immediately."),
              std::vector<std::string>{});
    const float foot = ImGui::GetIO().DisplaySize.y;
    const float title = find("Helper status")->min.y;
    struct Case {
        ActionStatus action;
        std::string shown;
        Look look;
        int lines;
    };
    const std::string cause(300, 'x');
    const Case cases[] = {
        {{true, "Cal load failed: bad file", {}}, "❌ Cal load failed: bad file", body().in(kRed), 1},
        {{false, "Flat cal applied", {}}, "✅ Flat cal applied", body().in(kGreen), 1},
        {{true, "Save failed: " + cause, {}}, "❌ Save failed: " + cause, body().in(kRed), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.substr(0, 30));
        app().page.last_action = c.action;
        frame();
        frame();
        const auto at = std::find_if(drawn().begin(), drawn().end(), [&](const DrawnItem& d) {
            return d.text == c.shown || (d.hover_text == c.shown && d.text.ends_with("…"));
        });
        ASSERT_NE(at, drawn().end());
        const DrawnItem* line = &*at;
        EXPECT_EQ(line->look, c.look);
        EXPECT_EQ(texts_between("✅ In array", "Calibration and exclude/include changes take effect immediately."),
                  std::vector<std::string>{});
        EXPECT_LE(line->max.y, foot);
        const float height = line->max.y - line->min.y;
        const float text = ImGui::GetFontSize();
        EXPECT_NEAR(height, std::min<float>(c.lines, std::ceil(height / text)) * text, 1.0f);
        EXPECT_LE(height, 4.0f * text + 1.0f);
        EXPECT_GT(line->min.y, foot - height - 4.0f * text) << "at the window's foot";
        EXPECT_EQ(find("Helper status")->min.y, title) << "the page keeps its place";
        if (c.lines > 1) {
            EXPECT_EQ(line->hover_text, c.shown) << "cut, whole on hover";
        }
    }
    EXPECT_EQ(find("Calibration and exclude/include changes take effect immediately.")->look,
              small().with_italic().in(kGray));
}

struct LogCase {
    const char* name;
    logging::LogStatus status;
    std::vector<std::string> lines;  // what the block shows, in order
};

TEST_F(StatusPageTest, DiagnosticLogBlockForEachLogState) {
    const std::string path = "/home/u/.config/Corvella/Sonobridge/logs/helper.log";
    const std::string stopped =
        "❌ Diagnostic log: STOPPED — records up to this point ARE on disk; new records are buffered";
    const std::string off = "❌ Diagnostic log: OFF — this session has no on-disk trail";
    const std::string resumes = " record(s) buffered; logging resumes automatically if the file becomes writable";
    const std::string cannot_write = "❌ Diagnostic log: CANNOT WRITE — the log file does not take new records";
    const LogCase cases[] = {
        {"open, nothing lost", {path, std::nullopt, 0, 0, true, true, true, std::nullopt}, {"Diagnostic log:", path, "📋 Copy path"}},
        {"open after an outage",
         {path, std::nullopt, 12, 0, true, true, true, std::nullopt},
         {"Diagnostic log:", path, "📋 Copy path",
          "⚠ 12 diagnostic record(s) were lost while the log file was unavailable"}},
        {"closed after it was open",
         {std::nullopt, "write failed: No space left on device (os error 28)", 0, 3, false, true, true, std::nullopt},
         {stopped, "write failed: No space left on device (os error 28)", "3" + resumes}},
        {"never opened", {std::nullopt, "open failed", 0, 40, false, true, false, std::nullopt}, {off, "open failed", "40" + resumes}},
        {"no reason recorded", {std::nullopt, std::nullopt, 0, 0, false, true, false, std::nullopt},
         {off, "no reason recorded", "0" + resumes}},
        {"path while not active", {path, std::nullopt, 0, 1, false, true, true, std::nullopt}, {stopped, "no reason recorded",
                                                                                   "1" + resumes}},
        {"not reported", {std::nullopt, std::nullopt, 0, 0, false, false, false, std::nullopt}, {"Diagnostic log: not reported"}},
        // The file is open but no longer takes lines: said at the first failed
        // write, before any record is lost.
        {"open, writes fail, nothing lost yet",
         {path, std::nullopt, 0, 2, true, true, true, "write log file " + path + ": No space left on device (os error 28)"},
         {"Diagnostic log:", path, "📋 Copy path", cannot_write,
          "write log file " + path + ": No space left on device (os error 28)",
          "2 record(s) buffered; they go into the file once the disk takes records again"}},
        {"open, writes fail, records lost",
         {path, std::nullopt, 5, 0, true, true, true, "write log file " + path + ": No space left on device (os error 28)"},
         {"Diagnostic log:", path, "📋 Copy path", cannot_write,
          "write log file " + path + ": No space left on device (os error 28)",
          "0 record(s) buffered; they go into the file once the disk takes records again",
          "⚠ 5 diagnostic record(s) were lost while the log file was unavailable"}},
    };
    start();
    for (const LogCase& c : cases) {
        app().page.log_status = c.status;
        app().page.log_status_at = app().services.now();  // fresh: the frame keeps it
        frame();
        EXPECT_EQ(texts_between("Microphones", "How to use"),
                  [&] {
                      std::vector<std::string> v{"No microphones detected — calibration controls appear per-mic. "
                                                 "Plug in your USB mics and restart the helper to load or calibrate "
                                                 "them."};
                      v.insert(v.end(), c.lines.begin(), c.lines.end());
                      return v;
                  }())
            << c.name;
    }
    app().page.log_status = cases[1].status;
    frame();
    EXPECT_EQ(find("⚠ 12 diagnostic record(s) were lost while the log file was unavailable")->look, body().in(kRed));
    EXPECT_EQ(find(path)->look, mono().in(kGray));
    app().page.log_status = cases[7].status;
    frame();
    EXPECT_EQ(find(cannot_write)->look, body().in(kRed));
    EXPECT_EQ(find(*cases[7].status.write_error)->look, mono().in(kGray));
    app().page.log_status = cases[1].status;
    frame({"📋 Copy path"});
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), path);
}

TEST_F(StatusPageTest, LogSnapshotIsTakenAtMostEvery500Ms) {
    start();
    StatusPageState page;
    const auto t0 = app().services.now();
    logging::LogHandle first;
    first.unavailable_reason = "first";
    logging::LogHandle second;
    second.unavailable_reason = "second";

    refresh_log_status(page, first, t0);
    EXPECT_EQ(page.log_status->last_error, "first");
    refresh_log_status(page, second, t0 + std::chrono::milliseconds(499));
    EXPECT_EQ(page.log_status->last_error, "first");
    refresh_log_status(page, second, t0 + std::chrono::milliseconds(500));
    EXPECT_EQ(page.log_status->last_error, "second");
    EXPECT_EQ(page.log_status_at, t0 + std::chrono::milliseconds(500));
    // A stored time later than now counts as fresh.
    refresh_log_status(page, first, t0);
    EXPECT_EQ(page.log_status->last_error, "second");

    // The page refreshes through the same rule, from UiState's handle.
    frame();
    EXPECT_TRUE(shows("no per-user config directory on this OS"));
}

TEST_F(StatusPageTest, HowToUseSteps) {
    start();
    frame();
    const auto texts = texts_between("How to use", "Calibration data stays on this computer and is never uploaded to the portal.");
    ASSERT_EQ(texts.size(), 12u);
    EXPECT_EQ(texts[0], "1.");
    EXPECT_EQ(texts[1],
              "Plug in your measurement mics — each one appears in the Mic array list above (🔄 Refresh devices after "
              "hot-plugging).");
    EXPECT_EQ(texts[10], "6.");
    EXPECT_EQ(texts[11], "Run Sweep-Fit — every included, calibrated mic is averaged automatically.");
    EXPECT_EQ(find("1.")->look, mono().with_strong().in(kTitleBlue));
    EXPECT_EQ(find(texts[1])->look, body().in(kTextWhite));
}

// Every character the page draws has a glyph in the font it is drawn with once
// the atlas has caught up (the window never shows the frame before): no '?',
// the page's emoji included, and names typed in any script the system has a
// font for, wherever they are shown.
TEST_F(StatusPageTest, EveryDrawnCharacterHasAGlyph) {
    add_channel("Микрофон 日本語 מיקרופון#ch0");
    add_channel("Mic B#ch0");
    testing::edit_cell(*state().mic_labels, [](auto& l) { l[0] = {"マイク 🎤 ميكروفون", "โซน 1, क्षेत्र", true}; });
    ImGui::GetIO().DisplaySize.y = 2400.0f;  // the whole page in view
    start();
    std::vector<DrawnItem> all;
    const logging::LogStatus states[] = {{"/tmp/x/helper.log", std::nullopt, 2, 0, true, true, true, std::nullopt},
                                {std::nullopt, "err", 0, 1, false, true, true, std::nullopt},
                                {std::nullopt, std::nullopt, 0, 1, false, true, false, std::nullopt}};
    for (const logging::LogStatus& s : states) {
        app().page.log_status = s;
        app().page.last_action = ActionStatus{s.active, "Μικρόφωνο: готово 日本語", {}};
        frame();
        frame();  // the frame the window shows, after the atlas caught up
        EXPECT_FALSE(app().fonts->wants_rebuild());
        all.insert(all.end(), drawn().begin(), drawn().end());
    }
    ASSERT_FALSE(all.empty());
    FontBook& fonts = *app().fonts;
    for (const DrawnItem& item : all) {
        ImFont* font = fonts.pick(item.look.style, item.look.strong, item.look.italic);
        for (const std::string& text : {item.text, item.hint}) {
            const std::string shown = fonts.shown(text, font);
            std::size_t i = 0;
            while (i < shown.size()) {
                const char32_t c = util::utf8::next(shown, i);
                ASSERT_LE(c, 0xFFFFu) << text;
                EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                    << "U+" << std::hex << static_cast<unsigned>(c) << " in \"" << text << "\"";
            }
        }
    }
}

}  // namespace
}  // namespace cvsb::ui
