#include "ui/array_actions.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "log/logging.hpp"
#include "support/json_text.hpp"
#include "ui/app.hpp"
#include "ui/array_editor.hpp"
#include "ui/array_fixture.hpp"
#include "util/ascii.hpp"

namespace cvsb::ui {
namespace {

class ArrayActionsTest : public testing_support::ArrayFixture {
protected:
    // How many drawn items show exactly `text`.
    std::size_t times_shown(std::string_view text) const {
        return static_cast<std::size_t>(
            std::count_if(drawn().begin(), drawn().end(), [&](const DrawnItem& d) { return d.text == text; }));
    }
};

TEST_F(ArrayActionsTest, RejectedSavesWriteNothingAndRequestNoRestart) {
    auto_capture();
    start();
    frame();
    struct Case {
        const char* what;
        std::vector<std::size_t> picked;  // rows ticked, all others unticked
        const char* name;                 // typed into the save-as field; null: the Save button
        const char* message;
    };
    const Case cases[] = {
        {"nothing ticked", {}, nullptr, "Pick at least one mic for the array (or use Auto mode)."},
        {"a device ticked both ways", {0, 2, 5}, nullptr,
         "“UMC404HD 192k” is picked both as one mic and as individual inputs. Pick one or the other."},
        {"a name of white space", {0}, " \t ", "Type a name for the new array first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app().state->excluded_channels->replace({true, true, true});
        for (auto& row : app().page.picker_rows) row.picked = false;
        for (std::size_t i : c.picked) {
            app().page.picker_rows[i].picked = true;
            if (i < 3) app().state->excluded_channels->set(i, false);
        }
        if (c.name) app().page.save_as_name = c.name;
        frame({c.name ? "💾 Save as & restart" : "💾 Save array & restart helper"});
        EXPECT_TRUE(action().is_error);
        EXPECT_EQ(action().text, c.message);
        EXPECT_FALSE(exists("device_selection.json"));
        EXPECT_FALSE(restart());
        EXPECT_EQ(app().page.selected_array, std::nullopt);
    }
}

TEST_F(ArrayActionsTest, SwitchingArraysAndAutoMode) {
    write("device_selection.json",
          R"({"version": 4, "active": "Room", "arrays": {"Desk": ["USB Mic A"], "Room": ["USB Mic B"]}})");
    auto_capture();
    start();
    frame();
    EXPECT_EQ(by_key("array")->text, "Room");
    EXPECT_TRUE(shows("💾 Save \"Room\" & restart"));

    // The selected array's own item chooses nothing.
    frame({"array/Room"});
    EXPECT_FALSE(app().page.last_action);
    ASSERT_NE(by_key("array/Room"), nullptr);
    EXPECT_TRUE(by_key("array/Room")->checked);
    EXPECT_FALSE(by_key("array/Desk")->checked);
    EXPECT_FALSE(by_key("array/— auto (all compatible) —")->checked);

    frame({"array/Desk"});
    EXPECT_EQ(action().text, "Switching to Desk — restarting the helper…");
    EXPECT_EQ(app().page.selected_array, "Desk");
    EXPECT_TRUE(restart());
    EXPECT_TRUE(testing::same_json(read("device_selection.json"), R"({"version": 4, "active": "Desk", "arrays": {
        "Desk": [
            {"name": "USB Mic A"}
        ],
        "Room": [
            {"name": "USB Mic B"}
        ]
    }})"));
    clear_restart();

    // A name the store no longer holds.
    write("device_selection.json", R"({"version": 4, "active": "Desk", "arrays": {"Desk": []}})");
    frame({"array/Room"});
    EXPECT_TRUE(action().is_error);
    EXPECT_EQ(action().text, "Switch failed: no saved array named \"Room\"");
    EXPECT_EQ(app().page.selected_array, "Desk");
    EXPECT_FALSE(restart());

    frame({"array/— auto (all compatible) —"});
    EXPECT_EQ(action().text, "Switching to auto mode — restarting the helper…");
    EXPECT_EQ(app().page.selected_array, std::nullopt);
    EXPECT_TRUE(
        testing::same_json(read("device_selection.json"), R"({"version": 4, "active": null, "arrays": {"Desk": []}})"));
    clear_restart();

    // In auto mode the auto item chooses nothing, the Auto button rewrites the store all the same.
    app().page.last_action.reset();
    write("device_selection.json", "{}");
    frame({"array/— auto (all compatible) —"});
    EXPECT_FALSE(app().page.last_action);
    EXPECT_FALSE(restart());
    frame({"♻ Auto (all compatible mics)"});
    EXPECT_EQ(action().text,
              "Switching to auto mode — restarting the helper…; the unreadable file was kept as "
              "device_selection.json.unreadable");
    EXPECT_TRUE(testing::same_json(read("device_selection.json"), R"({"version": 4, "active": null, "arrays": {}})"));
    EXPECT_EQ(read("device_selection.json.unreadable"), "{}");
    EXPECT_TRUE(restart());
    EXPECT_EQ(find("♻ Auto (all compatible mics)")->hover_text,
              "Boot with every compatible mic. Saved arrays are kept.");
}

TEST_F(ArrayActionsTest, DeleteRemovesEveryCaseVariantAndReturnsToAutoMode) {
    const std::string before =
        R"({"version": 4, "active": "room", "arrays": {"Desk": ["USB Mic A"], "ROOM": ["x"], "Room": ["USB Mic B"]}})";
    write("device_selection.json", before);
    auto_capture();
    start();
    frame();
    const std::string selected = *app().page.selected_array;
    EXPECT_TRUE(util::equal_ignoring_ascii_case(selected, "room")) << selected;
    // A delete in the same frame as a combo choice wins over it: it asks, and
    // the second press deletes.
    frame({"🗑 Delete this array", "array/Desk"});
    EXPECT_FALSE(restart());
    frame({delete_question(selected)});
    EXPECT_EQ(action().text, "Array \"" + selected + "\" deleted — auto mode. Restarting…");
    EXPECT_TRUE(testing::same_json(read("device_selection.json"),
                                   R"({"version": 4, "active": null, "arrays": {"Desk": [{"name": "USB Mic A"}]}})"));
    EXPECT_EQ(app().page.saved_arrays, std::vector<std::string>{"Desk"});
    EXPECT_EQ(app().page.selected_array, std::nullopt);
    EXPECT_TRUE(restart());
}

TEST_F(ArrayActionsTest, DamagedStoresAreKeptOrLeftAlone) {
    auto_capture();
    start();
    frame();
    // A store that does not parse is copied aside before it is replaced, and the message says so.
    write("device_selection.json", "{\"version\": 4, \"arrays\": {\"Desk\": [");
    frame({"💾 Save array & restart helper"});
    EXPECT_FALSE(action().is_error);
    EXPECT_EQ(action().text,
              "Array \"Default\" saved (3 mics) — restarting the helper…; the unreadable file was kept as "
              "device_selection.json.unreadable");
    EXPECT_EQ(read("device_selection.json.unreadable"), "{\"version\": 4, \"arrays\": {\"Desk\": [");
    clear_restart();

    // One that cannot be read at all cannot be copied: nothing is written over it.
    std::filesystem::remove(file("device_selection.json"));
    std::filesystem::create_directory(file("device_selection.json"));
    app().page.selected_array = "Desk";
    for (const char* button : {"💾 Save \"Desk\" & restart", "🗑 Delete this array", "♻ Auto (all compatible mics)"}) {
        SCOPED_TRACE(button);
        app().page.last_action.reset();
        frame({button});
        if (app().page.delete_ask) frame({delete_question("Desk")});
        ASSERT_TRUE(app().page.last_action);
        EXPECT_TRUE(action().is_error);
        EXPECT_NE(action().text.find("device_selection.json"), std::string::npos) << action().text;
        EXPECT_NE(action().text.find("; it was left as it is"), std::string::npos) << action().text;
        EXPECT_TRUE(std::filesystem::is_directory(file("device_selection.json")));
        EXPECT_FALSE(restart());
    }
    EXPECT_EQ(app().page.selected_array, "Desk");
}

// A failed action says why in the window's message line, always in view (never
// far below under the Microphones grid), keeps saying it until the next action,
// and is logged at WARN; a restart that cannot happen says so there too.
TEST_F(ArrayActionsTest, AFailureShowsInTheMessageLineUntilTheNextActionAndIsLogged) {
    write("device_selection.json", R"({"version": 4, "active": "Desk", "arrays": {"Desk": ["USB Mic A"]}})");
    auto_capture();
    start();
    frame();
    // A store that cannot be read cannot be replaced either: every change fails.
    std::filesystem::remove(file("device_selection.json"));
    std::filesystem::create_directory(file("device_selection.json"));

    logging::start_capture();
    frame({"💾 Save \"Desk\" & restart"});
    frame();
    std::string log = logging::end_capture();
    ASSERT_TRUE(action().is_error);
    const std::string saved = "❌ " + action().text;
    EXPECT_EQ(action().text.rfind("Save failed: ", 0), 0u) << action().text;
    EXPECT_EQ(times_shown(saved), 1u);
    EXPECT_EQ(find(saved)->look, body().in(kRed));
    EXPECT_NE(log.find(" WARN "), std::string::npos) << log;
    EXPECT_NE(log.find("window action failed action=\"Save failed\" error="), std::string::npos) << log;
    EXPECT_NE(log.find("device_selection.json"), std::string::npos) << log;
    frame();
    EXPECT_EQ(times_shown(saved), 1u) << "kept until the next action";

    logging::start_capture();
    frame({"🗑 Delete this array"});
    frame();
    frame({delete_question("Desk")});
    frame();
    log = logging::end_capture();
    const std::string deleted = "❌ " + action().text;
    EXPECT_EQ(action().text.rfind("Delete failed: ", 0), 0u) << action().text;
    EXPECT_EQ(times_shown(deleted), 1u);
    EXPECT_FALSE(shows(saved));
    EXPECT_NE(log.find("window action failed action=\"Delete failed\""), std::string::npos) << log;

    // The next action's message takes the place of the failure.
    std::filesystem::remove(file("device_selection.json"));
    frame({"🔄 Refresh devices"});
    frame();
    EXPECT_FALSE(shows(deleted));
    EXPECT_FALSE(action().is_error);
    EXPECT_EQ(times_shown("✅ " + action().text), 1u);

    // A switch in the Array list whose restart a new copy could not take over.
    write("device_selection.json", R"({"version": 4, "active": "Desk", "arrays": {"Desk": [], "Room": []}})");
    app().page.saved_arrays = {"Desk", "Room"};
    refuse_restarts("open instance.lock: Read-only file system (os error 30)");
    frame({"array/Room"});
    frame();
    EXPECT_EQ(times_shown("❌ Restart did not happen — open instance.lock: Read-only file system (os error 30)"), 1u);
    EXPECT_FALSE(restart());
}

// One press of "🗑 Delete this array" deletes nothing: the button asks in place
// for a few seconds (on the window's clock), a second press deletes, Escape or
// the time running out keeps the array. Nothing is written until the second press,
// and the question takes no more lines than the button did.
TEST_F(ArrayActionsTest, DeleteAsksOnceMoreInPlace) {
    const std::string before = R"({"version": 4, "active": "Rig B", "arrays": {"Rig B": ["USB Mic A"]}})";
    write("device_selection.json", before);
    auto_capture();
    start();
    frame();
    const std::string question = "Delete \"Rig B\"? Press again to delete — Escape keeps it";
    EXPECT_EQ(delete_question("Rig B"), question);
    auto top_of = [this](std::string_view text) {
        const DrawnItem* d = find(text);
        return d ? d->min.y : -1.0f;
    };

    struct Case {
        const char* what;
        std::function<void()> then;  // after the first press
        bool deleted;
    };
    const Case cases[] = {
        {"a second press", [&] { frame({question}); }, true},
        {"Escape", [&] { press(ImGuiKey_Escape); }, false},
        {"the time running out",
         [&] {
             advance(std::chrono::milliseconds(100));
             EXPECT_TRUE(shown_changed(app())) << "a waiting window draws the button again";
             frame();
         },
         false},
        {"another action", [&] { frame({"🔄 Refresh devices"}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("device_selection.json", before);
        app().page.selected_array = "Rig B";
        app().page.saved_arrays = {"Rig B"};
        frame();
        const float row_y = top_of("🗑 Delete this array");
        const float next_y = top_of("In array");  // the picker's header, under the row
        ASSERT_GT(row_y, 0.0f);
        frame({"🗑 Delete this array"});
        EXPECT_TRUE(wants_next_frame(app())) << "the question is drawn at once";
        frame();
        // It asks where the button was, and the lines below stay where they were.
        ASSERT_TRUE(shows(question));
        EXPECT_FALSE(shows("🗑 Delete this array"));
        EXPECT_EQ(top_of(question), row_y);
        EXPECT_EQ(top_of("In array"), next_y);
        EXPECT_EQ(find(question)->look, body());
        EXPECT_EQ(read("device_selection.json"), before);
        EXPECT_FALSE(restart());
        advance(kDeleteAskFor - std::chrono::milliseconds(100));
        frame();
        ASSERT_TRUE(shows(question)) << "asks for a few seconds";

        c.then();
        frame();
        EXPECT_EQ(restart(), c.deleted);
        if (c.deleted) {
            EXPECT_EQ(action().text, "Array \"Rig B\" deleted — auto mode. Restarting…");
            EXPECT_TRUE(testing::same_json(read("device_selection.json"),
                                           R"({"version": 4, "active": null, "arrays": {}})"));
            clear_restart();
        } else {
            EXPECT_EQ(read("device_selection.json"), before);
            EXPECT_FALSE(shows(question));
            EXPECT_EQ(top_of("🗑 Delete this array"), row_y);
            // The next press asks again.
            frame({"🗑 Delete this array"});
            EXPECT_EQ(read("device_selection.json"), before);
        }
        app().page.delete_ask.reset();
    }
}

}  // namespace
}  // namespace cvsb::ui
