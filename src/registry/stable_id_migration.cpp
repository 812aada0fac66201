#include "registry/stable_id_migration.hpp"

#include <algorithm>

#include "log/logging.hpp"

namespace cvsb::registry {
namespace {

constexpr std::string_view kStableIdMigrationTarget = "corvella_sonobridge::mic_identity";

}  // namespace

MigrationCounts migrate_to_stable_mic_ids(const IdentityFile& store, const std::vector<ChannelBinding>& bindings,
                                          LabelFile& labels, const registry::CalStore& cal_store, bool persisted) {
    return migrate_to_stable_mic_ids_with(store, bindings, labels, persisted,
                                          [&](std::string_view from, std::string_view to) {
                                              return registry::migrate_cal_file(cal_store, from, to);
                                          });
}

MigrationCounts migrate_to_stable_mic_ids_with(const IdentityFile& store, const std::vector<ChannelBinding>& bindings,
                                               LabelFile& labels, bool persisted, const CalFileMover& move_cal) {
    MigrationCounts counts;
    if (!persisted) {
        logging::warn(kStableIdMigrationTarget,
                      "skipping the mic-id store migration — the identity file did not persist, so these ids will "
                      "not exist next boot and a migrated calibration could never be found again");
        return counts;
    }
    for (const auto& binding : bindings) {
        if (!binding.mic_id) continue;
        const std::string& id = *binding.mic_id;
        auto rec = store.mics.find(id);
        if (rec == store.mics.end()) continue;
        const std::vector<std::string> history = rec->second.os_name_history;  // oldest first

        // The label entry of the newest old name that has one.
        if (!labels.by_device_uid.contains(id)) {
            for (auto name = history.rbegin(); name != history.rend(); ++name) {
                if (*name == id) continue;
                auto entry = labels.by_device_uid.find(*name);
                if (entry == labels.by_device_uid.end()) continue;
                MicEntry moved = std::move(entry->second);
                labels.by_device_uid.erase(entry);
                labels.by_device_uid.emplace(id, std::move(moved));
                ++counts.labels_moved;
                break;
            }
        }

        for (auto& [key, entry] : labels.by_slot) {
            if (entry.device_uid == id) continue;
            if (std::find(history.begin(), history.end(), entry.device_uid) != history.end()) {
                entry.device_uid = id;
                ++counts.slots_retagged;
            }
        }

        // Oldest first: once one file moved, the id has a file and the rest stay.
        for (const auto& name : history) {
            if (name == id) continue;
            auto moved = move_cal(name, id);
            if (!moved.ok()) {
                logging::warn(kStableIdMigrationTarget, "cal migration failed",
                              {logging::text("from", name), logging::text("to", id),
                               logging::display("error", moved.error().chain_text())});
            } else if (*moved) {
                ++counts.cals_moved;
            }
        }
    }
    return counts;
}

}  // namespace cvsb::registry
