// The steps of the service start-up that run before the workers: the capture
// with its fallback chain (saved array, every device, the default interface with
// 8/4/2/1 channels), the rewrite of moved device names, the stable identities of
// the channels, the label migration, the per-channel calibration tables and the
// channel labels. Each step logs its own events; run_service strings them together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "registry/cal.hpp"
#include "registry/cal_store.hpp"
#include "capture/capture.hpp"
#include "registry/device_prefs.hpp"
#include "registry/mic_identity.hpp"
#include "registry/mic_labels.hpp"

namespace cvsb::app {

// The audio host as one start asks it: once the audio service has not answered
// an enumeration within its deadline, this start asks it no more (a later
// enumeration fails at once, and there is no default input), so the window
// comes up within the deadlines already spent; the rebind watcher, on the host
// itself, asks again. Lives only while the start opens its capture.
class StartAudioHost final : public platform::AudioHost {
public:
    explicit StartAudioHost(platform::AudioHost& host) : host_(host) {}
    Result<std::vector<std::unique_ptr<platform::AudioDevice>>> input_devices() override;
    std::unique_ptr<platform::AudioDevice> default_input_device() override;
    platform::MonoTime now() const override { return host_.now(); }

private:
    platform::AudioHost& host_;
    bool silent_ = false;
};

struct CaptureChoice {
    std::optional<capture::CaptureHandle> capture;  // none: the "no audio source" mode
    std::size_t n_devices = 0;                    // the every-device attempt's count
};
// The first capture that opens: the saved array (when one is active and some slot
// matched, followed by the rewrite of moved names), every device (at most 18),
// then the default interface with 8, 4, 2 and 1 channels. A start passes its
// StartAudioHost, the one its inventory was taken on.
CaptureChoice open_capture_with_fallbacks(platform::AudioHost& host,
                                          const std::vector<capture::InputDeviceInfo>& inventory,
                                          const std::optional<std::vector<registry::ArrayMember>>& members);
// Saves the active array with the bound devices' current names when any moved.
void rewrite_moved_names(const std::vector<capture::SlotBinding>& slots, const std::vector<registry::ArrayMember>& members);

// One flag per slot status: the channel is not a hole.
std::vector<bool> collect_slot_presence(const std::vector<std::shared_ptr<capture::SlotStatus>>& statuses);
// The live names of the present channels, in channel order.
std::vector<std::string> collect_slot_names(const std::vector<std::string>& live_names,
                                            const std::vector<bool>& presence);

struct ChannelIdentities {
    std::vector<capture::ChannelDescriptor> descriptors;  // with the bound mic ids
    registry::BindOutcome outcome;                                // bindings of the present channels
};
ChannelIdentities bind_channel_identities(const capture::CaptureHandle& capture);

// Loads the label store, migrates it onto the stable ids (saving it when
// anything moved) and returns it.
registry::LabelFile load_and_migrate_labels(const registry::BindOutcome& outcome, const registry::CalStore& cal_store);

// The channel's gain table, or none (identity gain) with the reason logged.
std::optional<registry::GainTable> load_channel_calibration(const registry::CalStore& store,
                                                         const capture::ChannelDescriptor& d);
std::vector<std::optional<registry::GainTable>> load_cal_tables(const registry::CalStore& store,
                                                             const std::vector<capture::ChannelDescriptor>& ids);

// One label per channel, logged as "mic labels loaded".
std::vector<registry::ChannelLabel> resolve_startup_labels(const registry::LabelFile& labels,
                                                 const std::vector<capture::ChannelDescriptor>& ids,
                                                 const std::optional<std::string>& active_array);

}  // namespace cvsb::app
