// Vendor calibration import: a ".json" file (any letter case) is read as a
// stored CalCurve; anything else as text lines of "frequency dB [more...]"
// with "#"/"*" comment lines, sorted and thinned to one point per 0.1 Hz.
// The curve is stored under the key with save_cal_curve and returned. The file
// is read only when it is a regular file of at most 4 MiB; every error names it
// ("failed to import cal file <path>" over what was wrong with it).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "registry/cal.hpp"
#include "registry/cal_store.hpp"
#include "util/error.hpp"

namespace cvsb::registry {

Result<CalCurve> import_cal_file(const CalStore& store, std::string_view key, const std::filesystem::path& path);

// The text form alone: the points kept, sorted and thinned, or the
// "fewer than 2 valid data points" error.
Result<std::vector<CalPoint>> parse_cal_text(std::string_view text);

}  // namespace cvsb::registry
