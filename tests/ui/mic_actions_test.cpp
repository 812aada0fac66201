#include "ui/mic_actions.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "registry/cal_parser.hpp"
#include "registry/cal_store.hpp"
#include "support/portable.hpp"
#include "ui/mic_fixture.hpp"

namespace cvsb::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::StartsWith;

// The system's words for a file where a folder should be.
#if defined(_WIN32)
constexpr const char* kNotAFolder = "(os error 3)";
#else
constexpr const char* kNotAFolder = "Not a directory (os error 20)";
#endif

// A file dialog whose outcome the test gives; open until then. It notes when
// the window drops it.
struct FakeDialog final : platform::FileDialog {
    struct Shared {
        std::optional<platform::DialogOutcome> outcome;
        bool dropped = false;
    };
    std::shared_ptr<Shared> shared;
    explicit FakeDialog(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    ~FakeDialog() override { shared->dropped = true; }
    std::optional<platform::DialogOutcome> outcome() override { return shared->outcome; }
};

// A dialog that has closed already with `file` (none: cancelled).
std::unique_ptr<platform::FileDialog> closed_with(std::optional<fs::path> file) {
    auto shared = std::make_shared<FakeDialog::Shared>();
    shared->outcome = platform::DialogOutcome{std::move(file)};
    return std::make_unique<FakeDialog>(shared);
}

class MicActionsTest : public testing_support::MicFixture {
protected:
    // Three mics A, B, C (uids "A#ch0" ...), started.
    void start_three() {
        add_mic("A");
        add_mic("B");
        add_mic("C");
        start();
    }
    void act(MicGridRequests r) { handle_mic_requests(app(), r); }
    static MicGridRequests names(std::size_t i, std::string text) {
        MicGridRequests r;
        r.name_commits.emplace_back(i, std::move(text));
        return r;
    }

    std::optional<ActionStatus> last() const { return app_const().page.last_action; }
    std::string last_text() const { return last() ? last()->text : "<none>"; }
    bool last_is_error() const { return last() && last()->is_error; }
    const HelperApp& app_const() const { return const_cast<MicActionsTest*>(this)->app(); }

    std::vector<bool> has_cal() { return app().state->has_cal->snapshot(); }
    std::vector<bool> excluded() { return app().state->excluded_channels->snapshot(); }
    std::optional<registry::GainTable> table(std::size_t i) { return app().state->cal_tables->snapshot().at(i); }
    registry::LabelFile labels() const { return registry::load_label_file(file("mic_labels.json")); }
    registry::ChannelLabel shown_label(std::size_t i) { return app().state->mic_labels->label(i).value(); }
};

TEST_F(MicActionsTest, FlatCalStoresInstallsAndShows) {
    add_mic("A");
    add_mic("B", "mic-b");
    state().descriptors[1].vendor = "Acme";
    state().descriptors[1].channel = 7;
    start();
    frame({"row 1/📐 Flat cal"});
    EXPECT_EQ(last_text(), "Flat calibration active for CH 7 — no frequency correction applied");
    EXPECT_FALSE(last_is_error());

    auto stored = registry::load_cal_curve(app().state->cal_store, "mic-b");
    ASSERT_TRUE(stored.ok() && stored->has_value());
    const registry::CalCurve want{7, {{20.0f, 0.0f}, {20000.0f, 0.0f}}, "mic-b", "Acme", "B", std::nullopt};
    EXPECT_EQ(**stored, want);
    ASSERT_TRUE(table(1).has_value());
    EXPECT_EQ(table(1)->gains, std::vector<float>(util::N_BINS, 1.0f));
    EXPECT_FALSE(table(0).has_value());
    EXPECT_EQ(has_cal(), (std::vector<bool>{false, true}));

    // The next frame shows the calibration and offers its removal.
    frame();
    EXPECT_TRUE(shows("✅ yes"));
    EXPECT_TRUE(shows("🗑 Remove"));
}

TEST_F(MicActionsTest, FlatCalThatCannotBeStoredInstallsNothing) {
    add_mic("A");
    fs::remove(state().cal_store.dir);
    write("calibrations", "not a folder");
    start();
    logging::start_capture();
    frame({"row 0/📐 Flat cal"});
    const std::string log = logging::end_capture();
    EXPECT_NE(log.find("window action failed action=\"Flat cal failed\" channel=0 error=failed to write cal file "),
              std::string::npos)
        << log;
    EXPECT_TRUE(last_is_error());
    EXPECT_THAT(last_text(), StartsWith("Flat cal failed: failed to write cal file " +
                                        (dir() / "calibrations" / "A#ch0.json").string() + " — "));
    EXPECT_THAT(last_text(), EndsWith(kNotAFolder));
    EXPECT_FALSE(table(0).has_value());
    EXPECT_EQ(has_cal(), (std::vector<bool>{false}));
}

TEST_F(MicActionsTest, LoadAsksTheDialogImportsAndInstalls) {
    add_mic("A");
    add_mic("B");
    state().descriptors[0].channel = 3;
    start();
    const fs::path picked = dir() / "vendor files" / "plus10.txt";
    fs::create_directories(picked.parent_path());
    write("vendor files/plus10.txt", "20 10\n20000 10\n");
    std::vector<std::string> titles;
    std::vector<std::vector<platform::FileFilter>> filters;
    app().services.open_file_dialog = [&](const std::string& title, const std::vector<platform::FileFilter>& f,
                                          std::function<void()>) {
        titles.push_back(title);
        filters.push_back(f);
        return closed_with(picked);
    };
    frame({"row 0/📂 Load file"});
    EXPECT_EQ(last_text(), "Calibration active for CH 3 — loaded from plus10.txt");
    EXPECT_EQ(titles, (std::vector<std::string>{"Load calibration for channel 3"}));
    ASSERT_EQ(filters.size(), 1u);
    ASSERT_EQ(filters[0].size(), 2u);
    EXPECT_EQ(filters[0][0].name, "Cal files (.cal, .frd, .txt, .json)");
    EXPECT_EQ(filters[0][0].patterns, (std::vector<std::string>{"*.cal", "*.CAL", "*.frd", "*.FRD", "*.txt", "*.TXT",
                                                                "*.json", "*.JSON"}));
    EXPECT_EQ(filters[0][1].name, "All files");
    EXPECT_EQ(filters[0][1].patterns, (std::vector<std::string>{"*"}));

    auto stored = registry::load_cal_curve(app().state->cal_store, "A#ch0");
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ((*stored)->points, (std::vector<registry::CalPoint>{{20.0f, 10.0f}, {20000.0f, 10.0f}}));
    auto want = registry::build_cal_gain_table(**stored);
    ASSERT_TRUE(table(0).has_value());
    EXPECT_EQ(table(0)->gains, want->gains);
    EXPECT_EQ(has_cal(), (std::vector<bool>{true, false}));
}

// The dialog does not hold up the window: frames go on while it is open (a
// tray command given meanwhile is applied at once), a second Load opens no
// second dialog, and the load is carried out in the frame after it closed.
TEST_F(MicActionsTest, FramesGoOnWhileTheDialogIsOpen) {
    add_mic("A");
    add_mic("B");
    start();
    write("plus10.txt", "20 10\n20000 10\n");
    auto dialog = std::make_shared<FakeDialog::Shared>();
    int opened = 0;
    app().services.open_file_dialog = [&](const std::string&, const std::vector<platform::FileFilter>&,
                                          std::function<void()>) {
        ++opened;
        return std::make_unique<FakeDialog>(dialog);
    };
    frame({"row 1/📂 Load file"});
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(app().page.last_action.has_value());
    send_tray(TrayCommand::HideWindow);
    EXPECT_EQ(frame({"row 0/📂 Load file"}), (std::vector<WindowCommand>{WindowCommand::Hide}));
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(app().page.last_action.has_value());

    dialog->outcome = platform::DialogOutcome{file("plus10.txt")};
    frame();
    EXPECT_EQ(last_text(), "Calibration active for CH 1 — loaded from plus10.txt");
    EXPECT_TRUE(table(1).has_value());
    EXPECT_FALSE(table(0).has_value());
    EXPECT_TRUE(dialog->dropped);
    frame({"row 0/📂 Load file"});  // a new load may open a dialog again
    EXPECT_EQ(opened, 2);
}

// A window that closes while the dialog is open takes the dialog down with it.
TEST_F(MicActionsTest, ClosingTheWindowDropsAnOpenDialog) {
    add_mic("A");
    start();
    auto dialog = std::make_shared<FakeDialog::Shared>();
    app().services.open_file_dialog = [&](const std::string&, const std::vector<platform::FileFilter>&,
                                          std::function<void()>) {
        return std::make_unique<FakeDialog>(dialog);
    };
    frame({"row 0/📂 Load file"});
    EXPECT_FALSE(dialog->dropped);
    app().page = StatusPageState{};
    EXPECT_TRUE(dialog->dropped);
}

// A mic's action message shows in the window's message line, naming its
// channel, once; no row of the grid moves for it (nor for what the action
// changed in the row), and a message of the array editor goes there too. At
// the default width and in a wide window at 150 %.
struct WindowSize {
    float width, scale;
};
class MicMessageTest : public MicActionsTest, public ::testing::WithParamInterface<WindowSize> {};

TEST_P(MicMessageTest, ShowsInTheMessageLineNamingTheChannelAndNoRowMoves) {
    for (int n = 0; n < 18; ++n) add_mic(fmt::format("Mic {}", n));
    start(true, GetParam().scale);
    ImGui::GetIO().DisplaySize.x = GetParam().width;
    app().services.open_file_dialog = [&](const std::string&, const std::vector<platform::FileFilter>&,
                                          std::function<void()>) {
        return closed_with(dir() / "no such file.cal");
    };
    auto message = [this](std::string_view starts) -> const DrawnItem* {
        for (const DrawnItem& d : drawn()) {
            if (d.kind == DrawnItem::Kind::Label && d.text.starts_with(starts)) return &d;
        }
        return nullptr;
    };
    // The top of each row's Load file button: where the rows are.
    auto rows = [this] {
        std::vector<float> out;
        for (int row = 0; row < 18; ++row) {
            const auto it = std::find_if(drawn().begin(), drawn().end(), [&](const DrawnItem& d) {
                return d.key == fmt::format("row {}/📂 Load file", row);
            });
            out.push_back(it == drawn().end() ? -1.0f : it->min.y);
        }
        return out;
    };
    frame();
    frame();
    const std::vector<float> before = rows();
    struct Case {
        std::function<void()> act;
        std::string shown;
        Look look;
    };
    const Case cases[] = {
        {[&] { frame({"row 17/📐 Flat cal"}); },
         "✅ Flat calibration active for CH 17 — no frequency correction applied", body().in(kGreen)},
        {[&] { frame({"row 2/📂 Load file"}); }, "❌ CH 2: Load failed: ", body().in(kRed)},
        {[&] { frame({"row 5/✅ In array"}); }, "✅ CH 5 excluded from the spatial average", body().in(kGreen)},
        {[&] { act(names(3, "Left ear")); }, "✅ CH3 named “Left ear”", body().in(kGreen)},
        {[&] { frame({"🔄 Refresh devices"}); }, "✅ Device list refreshed", body().in(kGreen)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        c.act();
        frame();
        const DrawnItem* shown = message(c.shown);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->look, c.look);
        EXPECT_FALSE(shown->key.starts_with("row ")) << "not in the grid: " << shown->key;
        EXPECT_LE(shown->max.y, ImGui::GetIO().DisplaySize.y);
        EXPECT_GT(shown->min.y, ImGui::GetIO().DisplaySize.y - 4.0f * ImGui::GetFrameHeight()) << "at the foot";
        int copies = 0;
        for (const DrawnItem& d : drawn()) copies += d.kind == DrawnItem::Kind::Label && d.text == shown->text;
        EXPECT_EQ(copies, 1);
        EXPECT_EQ(rows(), before) << "a row moved";
    }
}
INSTANTIATE_TEST_SUITE_P(Windows, MicMessageTest,
                         ::testing::Values(WindowSize{520.0f, 1.0f}, WindowSize{780.0f, 1.5f}),
                         [](const ::testing::TestParamInfo<WindowSize>& info) {
                             return fmt::format("W{}At{}", static_cast<int>(info.param.width),
                                                static_cast<int>(info.param.scale * 100.0f));
                         });

TEST_F(MicActionsTest, LoadCancelledOrRefusedChangesNothing) {
    add_mic("A");
    start();
    std::optional<fs::path> answer;
    app().services.open_file_dialog = [&](const std::string&, const std::vector<platform::FileFilter>&,
                                          std::function<void()>) {
        return closed_with(answer);
    };
    frame({"row 0/📂 Load file"});
    EXPECT_EQ(last_text(), "load cancelled");
    EXPECT_FALSE(last_is_error());

    // Wrong picks are refused before they are read: a folder, a FIFO (never
    // opened, so nothing stalls) and a file over 4 MiB; then a file that is no curve.
    const fs::path fifo = cvsb::testing::special_file(dir() / "pipe.cal");
    ASSERT_FALSE(fifo.empty());
    write("big.cal", std::string(4 * 1024 * 1024 + 1, '1'));
    write("words.txt", "no numbers here\n");
    const std::pair<fs::path, std::string> refused[] = {
        {dir(), dir().string() + " is not a regular file"},
        {fifo, fifo.string() + " is not a regular file"},
        {file("big.cal"), file("big.cal").string() + " is larger than 4 MiB"},
        // The message says why, not only which file.
        {file("words.txt"), "failed to import cal file " + file("words.txt").string() +
                                " — OEM cal file has fewer than 2 valid data points (found 0). Check the file format "
                                "— must be plain text with 'freq dB' columns."},
    };
    for (const auto& [path, message] : refused) {
        answer = path;
        frame({"row 0/📂 Load file"});
        EXPECT_TRUE(last_is_error()) << path;
        EXPECT_EQ(last_text(), "Load failed: " + message);
    }
    EXPECT_FALSE(table(0).has_value());
    EXPECT_FALSE(fs::exists(cal_file("A#ch0")));
    EXPECT_EQ(has_cal(), (std::vector<bool>{false}));
}

TEST_F(MicActionsTest, RemoveDeletesTheFileButKeepsTheRunningTable) {
    start_three();
    MicGridRequests flat;
    flat.flat_cal = 1;
    act(flat);
    ASSERT_TRUE(table(1).has_value());

    logging::start_capture();
    frame({"row 1/🗑 Remove"});
    std::string log = logging::end_capture();
    EXPECT_EQ(last_text(), "Cal removed for CH 1");
    EXPECT_FALSE(fs::exists(cal_file("B#ch0")));
    EXPECT_EQ(has_cal(), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(table(1).has_value());  // applied until the next start
    EXPECT_NE(log.find("cal deleted device=\"B#ch0\""), std::string::npos) << log;

    // A file already deleted by hand: success, without a record.
    MicGridRequests again;
    again.remove_cal = 1;
    app().page.last_action.reset();
    logging::start_capture();
    act(again);
    log = logging::end_capture();
    EXPECT_EQ(last_text(), "Cal removed for CH 1");
    EXPECT_EQ(log.find("cal deleted"), std::string::npos) << log;
}

#if !defined(_WIN32)  // a folder symlinked to itself; Windows (and Wine) make no such loop
TEST_F(MicActionsTest, RemoveThatCannotLookAtTheFileIsAnError) {
    add_mic("A");
    // A calibrations folder that is a link (here to itself) is never followed:
    // the file may be there, so this is no success.
    fs::remove(state().cal_store.dir);
    fs::create_directory_symlink(state().cal_store.dir, state().cal_store.dir);
    start();
    app().state->has_cal->replace({true});
    MicGridRequests r;
    r.remove_cal = 0;
    act(r);
    EXPECT_TRUE(last_is_error());
    EXPECT_EQ(last_text(), "Remove failed: failed to delete cal file " + cal_file("A#ch0").string() +
                               " — " + cal_file("A#ch0").parent_path().string() +
                               " is a symbolic link; links are not followed");
    EXPECT_EQ(has_cal(), (std::vector<bool>{true}));
}
#endif

TEST_F(MicActionsTest, ExclusionToggles) {
    start_three();
    frame({"row 2/✅ In array"});
    EXPECT_EQ(excluded(), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(last_text(), "CH 2 excluded from the spatial average");
    frame({"row 2/🚫 Excluded"});
    EXPECT_EQ(excluded(), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(last_text(), "CH 2 included in the spatial average");

    // An index past the flags changes and reports nothing.
    app().page.last_action.reset();
    MicGridRequests r;
    r.toggle_excluded = 3;
    act(r);
    EXPECT_FALSE(last().has_value());
    EXPECT_EQ(excluded(), (std::vector<bool>{false, false, false}));
}

TEST_F(MicActionsTest, NameAndZoneCommitsStoreTrimmedTexts) {
    start_three();
    act(names(0, "  Front  "));
    EXPECT_EQ(last_text(), "CH0 named “Front”");
    EXPECT_EQ(labels().by_device_uid.at("A#ch0").label, "Front");
    EXPECT_EQ(shown_label(0).label, "Front");  // the shared table is reloaded
    EXPECT_EQ(app().page.name_edits[0], "Front");

    MicGridRequests zone;
    zone.zone_commits.emplace_back(1, "Lane 1:R, Lane 2:L");
    act(zone);
    EXPECT_EQ(last_text(), "CH1 zoned “Lane 1:R, Lane 2:L”");
    EXPECT_EQ(shown_label(1).zone, "Lane 1:R, Lane 2:L");

    // The same name once trimmed: nothing stored, nothing reported, and the
    // field shows the stored name; white space alone in the field of an unnamed
    // channel leaves it empty, so it shows the device's name again.
    app().page.last_action.reset();
    app().page.name_edits[0] = "Front ";
    act(names(0, "Front "));
    EXPECT_FALSE(last().has_value());
    EXPECT_EQ(app().page.name_edits[0], "Front");
    for (const char* blank : {"", " ", " \t "}) {
        app().page.name_edits[2] = blank;
        act(names(2, blank));  // leaving the field of an unnamed channel
        EXPECT_FALSE(last().has_value()) << "“" << blank << "”";
        EXPECT_EQ(app().page.name_edits[2], "") << "“" << blank << "”";
    }
    EXPECT_EQ(labels().by_device_uid.count("C#ch0"), 0u);

    // Blank text clears the name, and the entry with it.
    act(names(0, "   "));
    EXPECT_EQ(last_text(), "CH0 name cleared");
    EXPECT_EQ(app().page.name_edits[0], "");
    EXPECT_EQ(labels().by_device_uid.count("A#ch0"), 0u);
    EXPECT_FALSE(shown_label(0).label.has_value());

    MicGridRequests clear_zone;
    clear_zone.zone_commits.emplace_back(1, "");
    act(clear_zone);
    EXPECT_EQ(last_text(), "CH1 zone cleared");
}

// A name typed in the grid shows in the array editor's rows from the next
// frame on, without Refresh; ticks not yet saved stay as they were.
TEST_F(MicActionsTest, NameReachesTheArrayEditorAtOnce) {
    add_mic("A");
    add_mic("B");
    state().inventory.push_back({"Spare Mic", std::nullopt, 1, true});
    start();
    app().page.picker_rows[2].picked = true;  // ticked, not saved
    act(names(1, "Rear Right"));
    frame();
    EXPECT_EQ(app().page.picker_rows[1].label, "Rear Right");
    EXPECT_EQ(app().page.picker_rows[0].label, std::nullopt);
    EXPECT_TRUE(app().page.picker_rows[2].picked);
    const DrawnItem* shown = find("Rear Right");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->look, body().with_strong());  // the editor's Device cell
}

// A name that could not be stored: the failure in the message line, and the
// field shows the stored name again, not the text that looks saved.
TEST_F(MicActionsTest, LabelStoreThatCannotBeWrittenShowsTheStoredNameAgain) {
    start_three();
    act(names(1, "Back"));
    fs::remove(file("mic_labels.json"));
    fs::create_directory(file("mic_labels.json"));
    app().page.name_edits[1] = "Rear";
    logging::start_capture();
    act(names(1, "Rear"));
    const std::string log = logging::end_capture();
    EXPECT_TRUE(last_is_error());
    // Logged with its cause, as every failed action is.
    EXPECT_NE(log.find(" WARN "), std::string::npos) << log;
    EXPECT_NE(log.find("window action failed action=\"could not save mic name\" channel=1 error=persist mic labels to "),
              std::string::npos)
        << log;
    EXPECT_THAT(last_text(),
                StartsWith("could not save mic name: persist mic labels to " + file("mic_labels.json").string() + " — "));
    // Nothing is written over a file that cannot be read.
    EXPECT_THAT(last_text(), EndsWith("(not a regular file); it was left as it is"));
    EXPECT_EQ(app().page.name_edits[1], "Back");
    EXPECT_EQ(shown_label(1).label, "Back");
}

TEST_F(MicActionsTest, ListeningPositionMovesAndNamesTheChannel) {
    start_three();
    act(names(2, "Rear"));
    MicGridRequests first;
    first.listening_position = 0;
    act(first);
    EXPECT_EQ(last_text(), "Listening position: CH0");
    EXPECT_TRUE(labels().by_device_uid.at("A#ch0").reference);

    MicGridRequests second;
    second.listening_position = 2;
    act(second);
    EXPECT_EQ(last_text(), "Listening position: Rear");
    EXPECT_EQ(labels().by_device_uid.count("A#ch0"), 0u);  // it held nothing else
    EXPECT_TRUE(labels().by_device_uid.at("C#ch0").reference);
    EXPECT_FALSE(shown_label(0).reference);
    EXPECT_TRUE(shown_label(2).reference);
    frame();
    EXPECT_TRUE(std::any_of(drawn().begin(), drawn().end(),
                            [](const DrawnItem& d) { return d.key == "row 2/Listening pos." && d.checked; }));
}

TEST_F(MicActionsTest, LabelEditKeepsSlotEntriesWithoutAnArrayName) {
    // Two inputs of one device share its stable id; without an active array their
    // slot entries are "#0", "#1". An entry of a deleted array is an orphan.
    add_mic("Duo", "mic-duo");
    add_mic("Duo", "mic-duo");
    add_mic("Solo");
    registry::LabelFile file;
    file.by_slot["#1"] = registry::SlotEntry{{"Right", std::nullopt, false}, "mic-duo"};
    file.by_slot["Gone#0"] = registry::SlotEntry{{"Old", std::nullopt, false}, "mic-duo"};
    write("mic_labels.json", serialize_label_file(file));
    start();
    logging::start_capture();
    act(names(2, "Solo"));
    const std::string log = logging::end_capture();
    EXPECT_EQ(last_text(), "CH2 named “Solo”");
    const registry::LabelFile after = labels();
    ASSERT_EQ(after.by_slot.count("#1"), 1u);
    EXPECT_EQ(after.by_slot.at("#1").label, "Right");
    EXPECT_EQ(after.by_slot.count("Gone#0"), 0u);
    EXPECT_EQ(shown_label(1).label, "Right");
    EXPECT_NE(log.find("dropped mic-label slot entries for presets that no longer exist pruned=1"), std::string::npos)
        << log;
}

TEST_F(MicActionsTest, DropUnpicksTheMemberAndExcludesARunningHole) {
    add_mic("Here");
    add_mic("Gone Mic");
    state().descriptors[1].device_uid = "Gone Mic";
    start();
    auto& rows = app().page.picker_rows;
    rows = {{0, "Here", {}, {}, {}, {}, 1, true, true, true},
            {1, "Gone Mic", {}, {}, {}, {}, 1, false, false, true},  // a running hole
            {{}, "Desk", std::string("Left"), {}, {}, std::uint16_t{1}, 2, false, false, true},
            {{}, "Desk", {}, {}, {}, std::uint16_t{1}, 2, false, false, true}};  // same device and input

    frame({"missing 2/🗑 Remove"});
    EXPECT_EQ(last_text(), "Dropped “Desk” from the array — Save & restart to apply.");
    EXPECT_FALSE(rows[2].picked);  // the first row of that device and input goes,
    EXPECT_TRUE(rows[3].picked);   // not the one clicked
    EXPECT_EQ(excluded(), (std::vector<bool>{false, false}));

    frame({"missing 0/🗑 Remove"});
    EXPECT_EQ(last_text(), "Dropped “Gone Mic” from the array — Save & restart to apply.");
    EXPECT_FALSE(rows[1].picked);
    EXPECT_EQ(excluded(), (std::vector<bool>{false, true}));  // out of the average at once

    app().page.last_action.reset();
    MicGridRequests r;
    r.drop_member = 3;
    act(r);
    EXPECT_FALSE(last().has_value());
}

TEST_F(MicActionsTest, LastActionOfAFrameWins) {
    start_three();
    MicGridRequests r;
    r.flat_cal = 0;
    r.toggle_excluded = 1;
    r.name_commits.emplace_back(2, "Rear");
    act(r);
    EXPECT_EQ(last_text(), "CH 1 excluded from the spatial average");
    EXPECT_TRUE(table(0).has_value());
    EXPECT_EQ(shown_label(2).label, "Rear");
}

TEST_F(MicActionsTest, CurveWithoutATableIsOnlyLogged) {
    start_three();
    registry::CalCurve one_point{0, {{1000.0f, 3.0f}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    logging::start_capture();
    apply_cal_curve(*app().state, 0, one_point);
    apply_cal_curve(*app().state, 9, registry::CalCurve{0, {{20.0f, 0.0f}, {20000.0f, 0.0f}}, {}, {}, {}, {}});
    const std::string log = logging::end_capture();
    EXPECT_NE(log.find("WARN"), std::string::npos);
    EXPECT_NE(log.find("cal curve → GainTable failed; pipeline using previous table channel=0 error="),
              std::string::npos)
        << log;
    EXPECT_FALSE(table(0).has_value());
}

}  // namespace
}  // namespace cvsb::ui
