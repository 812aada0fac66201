#include "ui/action_result.hpp"

#include <string>

#include "log/logging.hpp"

namespace cvsb::ui {
namespace {

constexpr const char* kActionTarget = "corvella_sonobridge::ui::status_window";

void log_failure(std::string_view failed, const Error& error, const std::optional<ActionRow>& row) {
    // "Save failed: " names the action as "Save failed".
    std::string_view action = failed;
    while (!action.empty() && (action.back() == ' ' || action.back() == ':')) action.remove_suffix(1);
    const std::string cause = error.chain_text();
    if (row && !row->missing) {
        logging::warn(kActionTarget, "window action failed",
                      {logging::text("action", action), logging::num("channel", row->index),
                       logging::display("error", cause)});
    } else {
        logging::warn(kActionTarget, "window action failed",
                      {logging::text("action", action), logging::display("error", cause)});
    }
}

}  // namespace

void report_failure(HelperApp& app, std::string_view failed, const Error& error, std::optional<ActionRow> row) {
    log_failure(failed, error, row);
    report_action(app, true, std::string(failed) + failure_text(error), row);
}

}  // namespace cvsb::ui
