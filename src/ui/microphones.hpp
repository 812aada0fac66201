// The Microphones section of the status page: one grid row per channel of the
// running capture and per missing member of the saved array, with the actions
// that name, zone, calibrate and include or exclude each microphone.
#pragma once

namespace cvsb::ui {

struct HelperApp;
class Ui;

// Drawn only when the capture has at least one channel; the page shows the
// last action's message under it.
void show_microphones_section(HelperApp& app, Ui& ui);

}  // namespace cvsb::ui
