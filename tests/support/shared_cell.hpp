// Changing a shared cell in tests (labels, exclusion flags, gain tables, the
// calibration flags) the way its writers do: a copy, changed, put back whole.
#pragma once

#include <utility>

namespace cvsb::testing {

template <class Cell, class Edit>
void edit_cell(Cell& cell, Edit edit) {
    auto value = cell.snapshot();
    edit(value);
    cell.replace(std::move(value));
}

}  // namespace cvsb::testing
