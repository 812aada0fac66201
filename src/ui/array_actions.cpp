#include "ui/array_actions.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "registry/device_prefs.hpp"
#include "ui/action_result.hpp"
#include "ui/app.hpp"
#include "ui/array_editor.hpp"
#include "util/utf8.hpp"

namespace cvsb::ui {
namespace {

// The note a success message carries when the store it replaced did not parse.
std::string kept_copy_note(const registry::KeptCopy& kept) {
    if (!kept) return "";
    return "; the unreadable file was kept as " + kept->filename().string();
}

// The program restarts to take up the change; when it cannot now, the page says why.
void request_restart(HelperApp& app) {
    if (auto why = app.state->run_decision->request_restart()) {
        report_action(app, true, "Restart did not happen — " + *why);
    }
}

// One change of the saved arrays; an error is reported with `failed` in front
// and ends the action.
std::optional<registry::SelectionChange> change_store(HelperApp& app, std::string_view failed, Result<registry::SelectionChange> done) {
    if (!done.ok()) {
        report_failure(app, failed, done.error());
        return std::nullopt;
    }
    return std::move(*done);
}

std::string plural(std::size_t n, std::string_view word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

void delete_selected_array(HelperApp& app) {
    StatusPageState& page = app.page;
    if (!page.selected_array) return;
    const std::string name = *page.selected_array;
    auto done = change_store(app, "Delete failed: ", registry::delete_saved_array(name));
    if (!done) return;
    std::erase(page.saved_arrays, name);
    page.selected_array.reset();
    report_action(app, false,
                  "Array \"" + name + "\" deleted — auto mode. Restarting…" + kept_copy_note(done->kept_copy));
    request_restart(app);
}

void apply_exclusions(HelperApp& app, const std::vector<analysis::ExclusionChange>& changes) {
    if (changes.empty()) return;
    app.state->excluded_channels->apply(changes);
}

void refresh_devices(HelperApp& app) {
    std::vector<capture::InputDeviceInfo> inventory;
    if (app.services.list_input_devices) inventory = app.services.list_input_devices(app.state->sample_rate);
    app.page.picker_rows = build_status_rows(inventory, *app.state, app.page.labels);
    report_action(app, false, "Device list refreshed — " + plural(inventory.size(), "input") + " detected");
}

void save_as(HelperApp& app) {
    const std::string_view name = util::utf8::trim_white_space(app.page.save_as_name);
    if (name.empty()) {
        report_action(app, true, "Type a name for the new array first.");
        return;
    }
    save_array_and_restart(app, std::string(name));
}

}  // namespace

void save_array_and_restart(HelperApp& app, std::string_view name) {
    StatusPageState& page = app.page;
    if (const auto device = picked_both_ways(collect_array_picks(page.picker_rows))) {
        report_action(app, true,
                      "“" + *device + "” is picked both as one mic and as individual inputs. Pick one or the other.");
        return;
    }
    const std::vector<registry::ArrayMember> members = picked_members(page.picker_rows);
    if (members.empty()) {
        report_action(app, true, "Pick at least one mic for the array (or use Auto mode).");
        return;
    }
    auto done = change_store(app, "Save failed: ", save_named_array(name, members));
    if (!done) return;
    const std::string& key = done->name;
    if (std::find(page.saved_arrays.begin(), page.saved_arrays.end(), key) == page.saved_arrays.end()) {
        page.saved_arrays.push_back(key);
        std::sort(page.saved_arrays.begin(), page.saved_arrays.end());
    }
    page.selected_array = key;
    report_action(app, false,
                  "Array \"" + key + "\" saved (" + plural(members.size(), "mic") + ") — restarting the helper…" +
                      kept_copy_note(done->kept_copy));
    request_restart(app);
}

void switch_array_and_restart(HelperApp& app, const ArrayChoice& choice) {
    auto done = change_store(app, "Switch failed: ", registry::set_active_array(choice.name));
    if (!done) return;
    app.page.selected_array = choice.name;
    report_action(app, false,
                  "Switching to " + choice.name.value_or("auto mode") + " — restarting the helper…" +
                      kept_copy_note(done->kept_copy));
    request_restart(app);
}

namespace {

// The first press of the delete button asks; only a second one while it asks
// writes anything.
void press_delete(HelperApp& app) {
    StatusPageState& page = app.page;
    if (!page.selected_array) return;
    if (delete_asking(page, app.services.now())) {
        page.delete_ask.reset();
        delete_selected_array(app);
    } else {
        page.delete_ask = StatusPageState::DeleteAsk{*page.selected_array, app.services.now() + kDeleteAskFor};
    }
    app.redraw_owed = true;  // the button changed after it was drawn
}

// Whether the requests hold anything but a press of the delete button.
bool other_request(const ArrayEditorRequests& r) {
    return r.choice || !r.exclusions.empty() || r.save || r.to_auto || r.refresh || r.save_as;
}

}  // namespace

void handle_array_requests(HelperApp& app, const ArrayEditorRequests& requests) {
    // Escape, or anything else the user does in the section, and the button
    // stops asking.
    if (app.page.delete_ask && (requests.keep_selected || (!requests.delete_selected && other_request(requests)))) {
        app.page.delete_ask.reset();
        app.redraw_owed = true;
    }
    if (requests.delete_selected) {
        press_delete(app);
    } else if (requests.choice) {
        switch_array_and_restart(app, *requests.choice);
    }
    apply_exclusions(app, requests.exclusions);
    if (requests.save) save_array_and_restart(app, app.page.selected_array.value_or("Default"));
    if (requests.to_auto) switch_array_and_restart(app, ArrayChoice{});
    if (requests.refresh) refresh_devices(app);
    if (requests.save_as) save_as(app);
}

}  // namespace cvsb::ui
