#include "app/rebind.hpp"

#include <system_error>
#include <thread>

#include "capture/inventory_ids.hpp"
#include "log/logging.hpp"
#include "registry/mic_identity.hpp"
#include "app/restart.hpp"
#include "platform/thread_name.hpp"
#include "util/error.hpp"

namespace cvsb {
namespace {
constexpr const char* kTarget = "corvella_sonobridge::rebind";
}

std::uint64_t count_bound_array_slots(const std::vector<ArrayMember>& saved_slots,
                                      const std::vector<audio::InputDeviceInfo>& inventory) {
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> mic_ids;
    std::vector<std::optional<std::uint16_t>> channels;
    for (const auto& m : saved_slots) {
        names.push_back(m.name);
        mic_ids.push_back(m.mic_id);
        channels.push_back(m.channel);
    }
    std::vector<std::string> devices;
    for (const auto& row : inventory) devices.push_back(row.name);
    auto ids = name_device_channels(load_identity_store(), inventory);
    std::uint64_t bound = 0;
    for (const auto& b : audio::match_saved_slots(names, mic_ids, channels, devices, ids)) {
        if (b.device && b.rule != audio::SlotBindRule::Missing) ++bound;
    }
    return bound;
}

RebindOps real_rebind_ops(std::shared_ptr<platform::AudioHost> host) {
    return RebindOps{
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        [host](const std::vector<ArrayMember>& saved) {
            return count_bound_array_slots(saved, audio::list_input_devices(*host, audio::kCaptureSampleRate));
        },
        [] { arm_restart_watchdog(); },
    };
}

void start_rebind_watcher(RebindWatch watch, RebindOps ops) {
    if (watch.saved_count == 0 || watch.bound_at_boot >= watch.saved_count) return;
    logging::info(kTarget, "saved mic-array is missing slots — watching for the devices to arrive",
                  {logging::num("bound_at_boot", watch.bound_at_boot),
                   logging::num("poll_secs", static_cast<std::int64_t>(kRebindPollPeriod.count()))});
    try {
        std::thread([watch = std::move(watch), ops = std::move(ops)]() mutable {
            platform::set_thread_name("cvsb-rebind-watch");
            run_rebind_watcher(std::move(watch), ops);
        }).detach();
    } catch (const std::system_error& e) {
        logging::warn(kTarget, "failed to start the rebind watcher",
                      {logging::display("error", os_error_text(e.code().value()))});
    }
}

void run_rebind_watcher(RebindWatch watch, const RebindOps& ops) {
    for (;;) {
        ops.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kRebindPollPeriod));
        if (watch.restart_requested->load()) return;
        std::uint64_t bound_now = ops.count_bound_now(watch.saved_slots);
        watch.polls += 1;
        if (bound_now > watch.bound_at_boot) {
            watch.hits += 1;
            if (watch.hits >= watch.threshold) {
                logging::info(kTarget, "saved mic-array devices are back — restarting to bind them",
                              {logging::num("bound_at_boot", watch.bound_at_boot),
                               logging::num("bound_now", bound_now)});
                ops.arm_watchdog();
                watch.restart_requested->exchange(true);
                return;
            }
        } else {
            watch.hits = 0;
        }
        if (watch.polls >= watch.limit) {
            logging::warn(kTarget, "saved mic-array devices never arrived — no longer watching",
                          {logging::num("bound_at_boot", watch.bound_at_boot), logging::num("bound_now", bound_now)});
            return;
        }
    }
}

}  // namespace cvsb
