#include "ui/mic_actions.hpp"

#include <fmt/format.h>

#include "log/logging.hpp"
#include "platform/gui_window.hpp"
#include "registry/cal_parser.hpp"
#include "registry/cal_store.hpp"
#include "ui/action_result.hpp"
#include "ui/app.hpp"
#include "ui/microphones.hpp"
#include "util/utf8.hpp"

namespace cvsb::ui {
namespace {

constexpr const char* kMicActionsTarget = "corvella_sonobridge::ui::status_window";

std::vector<std::string> channel_uids(const UiState& state) {
    std::vector<std::string> uids;
    uids.reserve(state.descriptors.size());
    for (const auto& d : state.descriptors) uids.push_back(capture::channel_uid(d));
    return uids;
}

Result<registry::LabelFile> edit_label(const UiState& state, std::size_t i, const registry::LabelEdit& edit) {
    return edit_channel_label(channel_uids(state), static_cast<unsigned>(i), state.active_array, edit);
}

// The trimmed text, none when nothing is left.
std::optional<std::string> trimmed(const std::string& text) {
    const std::string_view t = util::utf8::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

void drop_member(HelperApp& app, std::size_t k) {
    const std::optional<DevicePickerRow> was = unpick_missing_row(app.page.picker_rows, k);
    if (!was) return;
    const DevicePickerRow& dropped = *was;
    // A hole of the running capture leaves the average at once too, or the next
    // frame would still average it while the message says it was dropped.
    if (dropped.capture_index && app.state->excluded_channels) {
        app.state->excluded_channels->set(*dropped.capture_index, true);
    }
    report_action(app, false, fmt::format("Dropped “{}” from the array — Save & restart to apply.", dropped.device),
                  ActionRow{true, k});
}

// A name or zone commit: what the label texts of one field kind need.
struct LabelField {
    std::optional<std::string> registry::ChannelLabel::*current;
    Result<registry::LabelFile> (*store)(const UiState&, std::size_t, std::optional<std::string>);
    std::vector<std::string> StatusPageState::*edits;
    const char* failed;   // "{error}" follows
    const char* stored;   // "CH{i}" and the value follow
    const char* cleared;  // follows "CH{i}"
};

constexpr LabelField kNameField{&registry::ChannelLabel::label, &set_mic_name, &StatusPageState::name_edits,
                                "could not save mic name: ", " named ", " name cleared"};
constexpr LabelField kZoneField{&registry::ChannelLabel::zone, &set_mic_zone, &StatusPageState::zone_edits,
                                "could not save mic zone: ", " zoned ", " zone cleared"};

void commit_label(HelperApp& app, const LabelField& field, std::size_t i, const std::string& text) {
    const UiState& state = *app.state;
    if (i >= state.descriptors.size()) return;
    const auto label = state.mic_labels->label(i);
    const std::optional<std::string> old = label ? (*label).*field.current : std::nullopt;
    std::optional<std::string> now = trimmed(text);
    // Once committed the field shows what is stored: white space alone would
    // hide the device's name that an empty field shows, and a text that could
    // not be stored would look saved.
    auto& edits = app.page.*field.edits;
    auto show_stored = [&](const std::optional<std::string>& stored) {
        if (i < edits.size()) edits[i] = stored.value_or("");
    };
    if (now == old) {
        show_stored(old);
        return;
    }
    auto written = field.store(state, i, now);
    if (!written.ok()) {
        show_stored(old);
        report_failure(app, field.failed, written.error(), ActionRow{false, i});
        return;
    }
    app.page.labels = std::move(*written);
    reload_channel_labels(state, app.page.labels);
    // The editor's rows show the names too.
    if (field.current == &registry::ChannelLabel::label) refresh_row_labels(app.page.picker_rows, state, app.page.labels);
    show_stored(now);
    report_action(app, false,
                  now ? fmt::format("CH{}{}“{}”", i, field.stored, *now) : fmt::format("CH{}{}", i, field.cleared),
                  ActionRow{false, i});
}

void choose_listening_position(HelperApp& app, std::size_t i) {
    const UiState& state = *app.state;
    if (i >= state.descriptors.size()) return;
    auto written = set_listening_position(state, i);
    if (!written.ok()) {
        report_failure(app, "could not set listening position: ", written.error(), ActionRow{false, i});
        return;
    }
    app.page.labels = std::move(*written);
    reload_channel_labels(state, app.page.labels);
    const auto label = state.mic_labels->label(i);
    const std::string shown = label && label->label ? *label->label : fmt::format("CH{}", i);
    report_action(app, false, "Listening position: " + shown, ActionRow{false, i});
}

// The chosen file's name for the message.
std::string file_name_of(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || !util::utf8::is_valid(name)) return "file";
    return name;
}

// The rest of a load once its dialog has closed.
void finish_load(HelperApp& app, std::size_t i, const std::optional<std::filesystem::path>& picked) {
    const UiState& state = *app.state;
    if (i >= state.descriptors.size()) return;
    const unsigned n = state.descriptors[i].channel;
    if (!picked) {
        report_action(app, false, "load cancelled", ActionRow{false, i});
        return;
    }
    auto curve = registry::import_cal_file(state.cal_store, capture::channel_uid(state.descriptors[i]), *picked);
    if (!curve.ok()) {
        report_failure(app, "Load failed: ", curve.error(), ActionRow{false, i});
        return;
    }
    apply_cal_curve(state, i, *curve);
    refresh_cal_presence(state);
    report_action(app, false, fmt::format("Calibration active for CH {} — loaded from {}", n, file_name_of(*picked)),
                  ActionRow{false, i});
}

}  // namespace

// Carries out the load whose dialog has closed since the last frame.
void take_dialog_outcome(HelperApp& app) {
    auto& pending = app.page.pending_load;
    if (!pending) return;
    const std::optional<platform::DialogOutcome> outcome = pending->dialog->outcome();
    if (!outcome) return;
    const std::size_t i = pending->channel;
    pending.reset();
    finish_load(app, i, outcome->file);
}

namespace {

// Opens the dialog; the window goes on drawing (and taking tray commands) while
// it is open, and the load goes on in the frame after it has closed. A second
// load asked for meanwhile is not started: the open dialog is the user's.
void load_cal(HelperApp& app, std::size_t i) {
    const UiState& state = *app.state;
    if (i >= state.descriptors.size() || app.page.pending_load) return;
    const std::string title = fmt::format("Load calibration for channel {}", state.descriptors[i].channel);
    // The window waits for input while the dialog is open: its closing wakes it.
    std::function<void()> wake = app.services.wake ? app.services.wake : platform::wake_gui_window;
    auto dialog = app.services.open_file_dialog
                      ? app.services.open_file_dialog(title, cal_file_filters(), std::move(wake))
                      : platform::open_file_dialog(title, cal_file_filters(), std::move(wake));
    app.page.pending_load = StatusPageState::PendingLoad{i, std::move(dialog)};
    take_dialog_outcome(app);  // a dialog that could not be shown has its outcome already
}

void flat_cal(HelperApp& app, std::size_t i) {
    const UiState& state = *app.state;
    if (i >= state.descriptors.size()) return;
    const registry::CalCurve curve = flat_cal_curve(state, i);
    if (auto st = registry::save_cal_curve(state.cal_store, capture::channel_uid(state.descriptors[i]), curve);
        !st.ok()) {
        report_failure(app, "Flat cal failed: ", st.error(), ActionRow{false, i});
        return;
    }
    apply_cal_curve(state, i, curve);
    refresh_cal_presence(state);
    report_action(app, false,
                  fmt::format("Flat calibration active for CH {} — no frequency correction applied",
                              state.descriptors[i].channel),
                  ActionRow{false, i});
}

// The running gain table stays: the analysis keeps the old correction until the
// next start, as the note under the section says only for load and flat.
void remove_cal(HelperApp& app, std::size_t i) {
    const UiState& state = *app.state;
    if (i >= state.descriptors.size()) return;
    if (auto st = registry::delete_cal_curve(state.cal_store, capture::channel_uid(state.descriptors[i])); !st.ok()) {
        report_failure(app, "Remove failed: ", st.error(), ActionRow{false, i});
        return;
    }
    refresh_cal_presence(state);
    report_action(app, false, fmt::format("Cal removed for CH {}", state.descriptors[i].channel),
                  ActionRow{false, i});
}

void toggle_excluded(HelperApp& app, std::size_t i) {
    const UiState& state = *app.state;
    if (!state.excluded_channels) return;
    const std::optional<bool> excluded = state.excluded_channels->toggle(i);
    if (!excluded) return;
    const unsigned n = i < state.descriptors.size() ? state.descriptors[i].channel : static_cast<std::uint8_t>(i);
    report_action(app, false,
                  fmt::format("CH {} {} the spatial average", n, *excluded ? "excluded from" : "included in"),
                  ActionRow{false, i});
}

}  // namespace

std::vector<platform::FileFilter> cal_file_filters() {
    return {{"Cal files (.cal, .frd, .txt, .json)",
             {"*.cal", "*.CAL", "*.frd", "*.FRD", "*.txt", "*.TXT", "*.json", "*.JSON"}},
            {"All files", {"*"}}};
}

registry::CalCurve flat_cal_curve(const UiState& state, std::size_t i) {
    const capture::ChannelDescriptor& d = state.descriptors.at(i);
    registry::CalCurve curve;
    curve.channel = d.channel;
    curve.points = {{20.0f, 0.0f}, {20000.0f, 0.0f}};
    curve.device_uid = capture::channel_uid(d);
    curve.vendor = d.vendor;
    curve.product = d.product;
    curve.serial = d.serial;
    return curve;
}

void apply_cal_curve(const UiState& state, std::size_t i, const registry::CalCurve& curve) {
    auto table = registry::build_cal_gain_table(curve);
    if (!table.ok()) {
        logging::warn(kMicActionsTarget, "cal curve → GainTable failed; pipeline using previous table",
                      {logging::num("channel", i), logging::display("error", table.error().message())});
        return;
    }
    if (!state.cal_tables) return;
    state.cal_tables->set(i, std::move(*table));
}

Result<registry::LabelFile> set_mic_name(const UiState& state, std::size_t i, std::optional<std::string> name) {
    return edit_label(state, i, registry::LabelEdit::name(std::move(name)));
}

Result<registry::LabelFile> set_mic_zone(const UiState& state, std::size_t i, std::optional<std::string> zone) {
    return edit_label(state, i, registry::LabelEdit::zone(std::move(zone)));
}

Result<registry::LabelFile> set_listening_position(const UiState& state, std::size_t i) {
    return edit_label(state, i, registry::LabelEdit::listening_position());
}

void handle_mic_requests(HelperApp& app, const MicGridRequests& requests) {
    if (requests.drop_member) drop_member(app, *requests.drop_member);
    for (const auto& [i, text] : requests.name_commits) commit_label(app, kNameField, i, text);
    for (const auto& [i, text] : requests.zone_commits) commit_label(app, kZoneField, i, text);
    if (requests.listening_position) choose_listening_position(app, *requests.listening_position);
    take_dialog_outcome(app);
    if (requests.load_cal) load_cal(app, *requests.load_cal);
    if (requests.flat_cal) flat_cal(app, *requests.flat_cal);
    if (requests.remove_cal) remove_cal(app, *requests.remove_cal);
    if (requests.toggle_excluded) toggle_excluded(app, *requests.toggle_excluded);
}

}  // namespace cvsb::ui
