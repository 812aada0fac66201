#include "app/list_devices_mode.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "capture/capture.hpp"
#include "capture/inventory_ids.hpp"
#include "log/logging.hpp"
#include "platform/audio_host.hpp"
#include "platform/console.hpp"
#include "registry/config_dir.hpp"
#include "registry/device_prefs.hpp"
#include "util/text_escape.hpp"

namespace cvsb::app {
namespace {

// The active array's members, also when the array is empty; none without an
// active array or when the store's path cannot be made.
std::optional<std::vector<registry::ArrayMember>> active_members() {
    auto path = registry::device_selection_path();
    if (!path.ok()) return std::nullopt;
    auto file = registry::load_device_selection(*path);
    if (!file.active) return std::nullopt;
    auto it = file.arrays.find(*file.active);
    if (it == file.arrays.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::string render_device_listing(const std::vector<capture::InputDeviceInfo>& devices,
                                  const std::optional<std::vector<registry::ArrayMember>>& members,
                                  const registry::IdentityFile& identities) {
    // The devices the array's slots bind to as a start would bind them (stable
    // id, then the same device's name), so a renumbered name is marked too.
    std::vector<std::string> bound;
    if (members) {
        for (const auto& slot : capture::match_saved_members(*members, devices, identities)) {
            if (slot.device) bound.push_back(*slot.device);
        }
    }
    std::string out = fmt::format("Detected input devices ({}):\n", devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        const std::string inputs = d.max_channels > 1 ? fmt::format(" [{} inputs]", d.max_channels) : "";
        const bool saved = std::find(bound.begin(), bound.end(), d.name) != bound.end();
        const char* marker = saved ? "  [in saved array]" : "";
        // Names come from the audio server and the store: escaped, no name
        // can start a line of its own or drive the terminal.
        if (d.probe_error) {
            out += fmt::format("  {}. {} — INCOMPATIBLE ({}){}{}\n", i + 1, util::escaped(d.name),
                               util::escaped(*d.probe_error), inputs, marker);
        } else {
            out += fmt::format("  {}. {} — compatible{}{}\n", i + 1, util::escaped(d.name), inputs, marker);
        }
    }
    if (!members) {
        out += "Saved mic-array selection: none (auto — all compatible devices join the array)\n";
        return out;
    }
    out += fmt::format("Saved mic-array selection ({} slot(s)):\n", members->size());
    for (std::size_t i = 0; i < members->size(); ++i) {
        const auto& m = (*members)[i];
        const std::string ch = m.channel ? fmt::format("  ch {}", *m.channel) : "";
        out += fmt::format("  slot {}: {}{}  [{}]\n", i, util::escaped(m.name), ch,
                           m.mic_id ? util::escaped(*m.mic_id) : std::string("no stable id yet — re-save the array"));
    }
    return out;
}

Status run_list_devices_mode(const std::vector<std::string>&) {
    {
        logging::LogHandle released = logging::init_logging(registry::config_dir_path());
        (void)released;
    }
    auto host = platform::make_default_audio_host();
    auto devices = capture::list_input_devices(*host, util::kCaptureSampleRate);
    auto members = active_members();
    const std::string text = render_device_listing(devices, members, registry::load_identity_store());
    logging::flush();
    platform::write_stdout_whole(text);
    return {};
}

}  // namespace cvsb::app
