// Moves what was stored under a microphone's old OS names (its label entry, the
// slot entries that name it, its calibration file) onto its stable mic id, once
// the identity store holding that id is safely on disk. Idempotent.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "registry/cal_store.hpp"
#include "registry/mic_identity.hpp"
#include "registry/mic_labels.hpp"

namespace cvsb::registry {

struct MigrationCounts {
    std::uint64_t labels_moved = 0;
    std::uint64_t slots_retagged = 0;
    std::uint64_t cals_moved = 0;

    bool operator==(const MigrationCounts&) const = default;
};

// Changes `labels` in place (the caller saves them) and renames calibration
// files; does nothing when `persisted` is false. Never fails.
MigrationCounts migrate_to_stable_mic_ids(const IdentityFile& store, const std::vector<ChannelBinding>& bindings,
                                          LabelFile& labels, const registry::CalStore& cal_store, bool persisted);

// The same with the renaming of one calibration file supplied by the caller.
using CalFileMover = std::function<Result<bool>(std::string_view from_key, std::string_view to_key)>;
MigrationCounts migrate_to_stable_mic_ids_with(const IdentityFile& store, const std::vector<ChannelBinding>& bindings,
                                               LabelFile& labels, bool persisted, const CalFileMover& move_cal);

}  // namespace cvsb::registry
