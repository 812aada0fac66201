// The result of a window action where the user acted. Every action that writes
// a store (the array editor's saves, switches and delete, mic names and zones,
// the listening position, calibration load, flat and remove) reports a failure
// the one way report_failure gives: its reason beside the control that was
// pressed (or under its row of the Microphones grid), kept until the next action,
// and a WARN record. The array editor shows its messages with show_action_result
// at the place they belong to.
#pragma once

#include <optional>
#include <string_view>

#include "ui/app.hpp"
#include "util/error.hpp"

namespace cvsb::ui {

// "{failed}{error and its causes}" as the last action's message, at `row` of the
// Microphones grid or at `place`, and logged at WARN.
void report_failure(HelperApp& app, std::string_view failed, const Error& error, std::optional<ActionRow> row);
void report_failure(HelperApp& app, std::string_view failed, const Error& error, ActionPlace place);

// The last action's message when it belongs at `place`: "✅ " and the text in
// green, or "❌ " and the text in red (whole on hover).
void show_action_result(const StatusPageState& page, ActionPlace place, Ui& ui);

}  // namespace cvsb::ui
