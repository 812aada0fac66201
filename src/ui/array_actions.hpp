// The mic array editor's actions, carried out after the section is drawn, in a
// fixed order: delete the selected array or else switch to the chosen one, the
// running channels' exclusions, save, auto mode, list the devices again, save
// as. An action that changes the saved arrays rewrites "device_selection.json"
// and asks the program's run decision for a restart (a restart that cannot
// happen now says why); each action that reports replaces the page's
// last_action with its own message, shown in the window's message line (a
// failure to write the store is also logged).
#pragma once

#include <string_view>

#include "ui/app.hpp"

namespace cvsb::ui {

struct HelperApp;
struct ArrayChoice;
struct ArrayEditorRequests;

void handle_array_requests(HelperApp& app, const ArrayEditorRequests& requests);

// Saves the ticked rows as the array `name` (refused when nothing is ticked or
// a device is picked both whole and by its inputs) and restarts.
void save_array_and_restart(HelperApp& app, std::string_view name);
// Makes the chosen array (or auto mode) the active one and restarts.
void switch_array_and_restart(HelperApp& app, const ArrayChoice& choice);

}  // namespace cvsb::ui
