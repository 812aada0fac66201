#include "ui/array_editor.hpp"

#include "ui/app.hpp"

namespace cvsb::ui {

std::vector<DevicePickerRow> build_status_rows(const std::vector<audio::InputDeviceInfo>&, const UiState&) {
    return {};
}

void show_array_editor(HelperApp&, Ui& ui) { ui.label("Mic array — detected inputs", heading().in(kHeadingBlue)); }

}  // namespace cvsb::ui
