#include "capture/device_names.hpp"

#include <cstdint>
#include <vector>

#include "registry/device_name.hpp"

namespace cvsb::capture {
namespace {

struct Claim {
    std::size_t device;
    bool is_input;
    std::uint16_t input;
};

bool may_claim(const std::vector<Claim>& claims, std::size_t d, const std::optional<std::uint16_t>& input) {
    for (const auto& c : claims) {
        if (c.device != d) continue;
        if (!input && !c.is_input) return false;
        if (input && c.is_input && c.input == *input) return false;
    }
    return true;
}

}  // namespace

std::string_view slot_bind_rule_text(SlotBindRule rule) {
    switch (rule) {
        case SlotBindRule::MicId: return "mic_id";
        case SlotBindRule::ExactName: return "exact-name";
        case SlotBindRule::NormalizedName: return "normalized-name";
        case SlotBindRule::Missing: break;
    }
    return "";
}

std::vector<SlotBinding> match_saved_slots(const std::vector<std::string>& names,
                                           const std::vector<std::optional<std::string>>& mic_ids,
                                           const std::vector<std::optional<std::uint16_t>>& channels,
                                           const std::vector<std::string>& devices,
                                           const DeviceMicIds& known_ids) {
    const std::size_t n = names.size();
    std::vector<SlotBinding> out(n);
    std::vector<std::optional<std::size_t>> bound(n);
    std::vector<Claim> claims;

    for (std::size_t i = 0; i < n; ++i) {
        out[i].name = names[i];
        if (i < mic_ids.size()) out[i].mic_id = mic_ids[i];
        if (i < channels.size()) out[i].channel = channels[i];
    }

    auto bind = [&](std::size_t slot, std::size_t d, SlotBindRule rule) {
        const auto& input = out[slot].channel;
        claims.push_back(Claim{d, input.has_value(), input.value_or(0)});
        bound[slot] = d;
        out[slot].rule = rule;
    };

    // Pass 1: stable mic id.
    for (std::size_t i = 0; i < n; ++i) {
        if (!out[i].mic_id) continue;
        const std::string& id = *out[i].mic_id;
        const auto& input = out[i].channel;
        for (std::size_t d = 0; d < devices.size(); ++d) {
            if (!may_claim(claims, d, input)) continue;
            bool match = false;
            if (!input) {
                match = d < known_ids.device_ids.size() && known_ids.device_ids[d] == id;
            } else if (d < known_ids.input_ids.size()) {
                const auto& per_input = known_ids.input_ids[d];
                match = *input < per_input.size() && per_input[*input] == id;
            }
            if (match) {
                bind(i, d, SlotBindRule::MicId);
                break;
            }
        }
    }

    // Saved names compare with letter case ignored once normalised.
    std::vector<registry::SameDevice> slots;
    slots.reserve(n);
    for (const auto& name : names) slots.emplace_back(name, registry::SameDevice::Case::Ignored);

    // Pass 2: exact name.
    for (std::size_t i = 0; i < n; ++i) {
        if (bound[i]) continue;
        for (std::size_t d = 0; d < devices.size(); ++d) {
            if (may_claim(claims, d, out[i].channel) && slots[i].exact(devices[d])) {
                bind(i, d, SlotBindRule::ExactName);
                break;
            }
        }
    }

    // Pass 3: normalised, lower-cased name.
    for (std::size_t i = 0; i < n; ++i) {
        if (bound[i]) continue;
        for (std::size_t d = 0; d < devices.size(); ++d) {
            if (may_claim(claims, d, out[i].channel) && slots[i].normalised(devices[d])) {
                bind(i, d, SlotBindRule::NormalizedName);
                break;
            }
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        if (bound[i]) out[i].device = devices[*bound[i]];
    }
    return out;
}

}  // namespace cvsb::capture
