// What a window action that fails reports. Every action that writes a store
// (the array editor's saves, switches and delete, mic names and zones, the
// listening position, calibration load, flat and remove) reports a failure the
// one way report_failure gives: its reason in the window's message line (naming
// the channel when it is about a row of the Microphones grid), kept until the
// next action, and a WARN record.
#pragma once

#include <optional>
#include <string_view>

#include "ui/app.hpp"
#include "util/error.hpp"

namespace cvsb::ui {

// "{failed}{error and its causes}" as the last action's message, about `row`
// of the Microphones grid when given, and logged at WARN.
void report_failure(HelperApp& app, std::string_view failed, const Error& error,
                    std::optional<ActionRow> row = std::nullopt);

}  // namespace cvsb::ui
