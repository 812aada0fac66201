// The calibration store: one JSON CalCurve file per microphone key in the
// "calibrations" folder of the per-user folder. Keys become file names by
// Windows naming rules, each key a name of its own (cal_file_path), so no key
// can leave the folder or share another key's file. Files
// are written whole and atomically (mode 0600), never through a link in the
// folder's place; every load reads the file again.
// Only regular files of at most 4 MiB (kMaxStoredFileBytes) are read, and every
// error names its file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "registry/cal.hpp"
#include "util/error.hpp"

namespace cvsb::registry {

struct CalStore {
    std::filesystem::path dir;
};

// Creates the folder (with missing parents) and logs "cal store opened"; a
// symbolic link in the folder's place is logged at WARN (the store opens, and
// every write refuses, see check_cal_dir).
Result<CalStore> open_cal_store();

// Whether calibrations may be written, moved or removed in the store's folder:
// not through a symbolic link in its place ("<dir> is a symbolic link; links are
// not followed"). Saving, deleting and migrating fail with this under their own
// context; loading reads on.
Status check_cal_dir(const CalStore& store);

// dir / (the key made safe as a file name, at most 250 bytes) + ".json". A key
// that Windows allows as a name is that name; any other ("CON", "..", "", one
// with "/" or ending in a dot, one beginning with "%") is "%" and the key with
// "%XX" for each byte the name cannot hold, so no two keys share a file.
std::filesystem::path cal_file_path(const CalStore& store, std::string_view key);

// Validates and writes the curve; refuses non-finite point values.
Status save_cal_curve(const CalStore& store, std::string_view key, const CalCurve& curve);

// What a key's file holds: nothing (no file), a curve that fails validation
// (logged at WARN; `invalid` says why) or a valid curve.
struct CalLoad {
    std::optional<CalCurve> curve;
    std::optional<std::string> invalid;
};
// An error when the file cannot be read or parsed.
Result<CalLoad> load_cal_entry(const CalStore& store, std::string_view key);
// The curve alone: nullopt for no file or an invalid curve.
Result<std::optional<CalCurve>> load_cal_curve(const CalStore& store, std::string_view key);

// Removes the key's file; a missing file is success, any other failure an error
// ("failed to delete cal file <path>" over the cause).
Status delete_cal_curve(const CalStore& store, std::string_view key);

// Moves the file of `from_key` onto `to_key` unless the keys are equal, the
// target exists (never replaced, also under a race) or the source is missing.
// Returns whether a file moved.
Result<bool> migrate_cal_file(const CalStore& store, std::string_view from_key, std::string_view to_key);

// The text of a calibration file, or an error naming it: "<path> is not a
// regular file", "<path> is larger than 4 MiB", "failed to read cal file <path>"
// over the cause (also for text that is not UTF-8). Shared with the import.
Result<std::string> read_cal_file_text(const std::filesystem::path& path);

// The file format, shared with the import: exact bytes of a curve (two-space
// indent, keys in record order, absent texts as null, no final line feed) and
// the strict reading of such a text (errors carry line and column).
std::string cal_file_text(const CalCurve& curve);
Result<CalCurve> parse_cal_file(std::string_view text);

}  // namespace cvsb::registry
