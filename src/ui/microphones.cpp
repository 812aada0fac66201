#include "ui/microphones.hpp"

#include "ui/app.hpp"

namespace cvsb::ui {

void show_microphones_section(HelperApp&, Ui&) {}

}  // namespace cvsb::ui
