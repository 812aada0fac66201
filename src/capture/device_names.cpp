#include "capture/device_names.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

#include "util/utf8.hpp"

namespace cvsb::audio {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length in bytes of the UTF-8 sequence starting at s[i] (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
    auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<std::uint8_t>(s[i + k]) & 0xC0) != 0x80) return 1;
    }
    return n;
}

std::uint32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    auto b = static_cast<std::uint8_t>(s[i]);
    if (n == 1) return b;
    std::uint32_t cp = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    return cp;
}

std::string strip_prefixes(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool at_prefix_position = true;
    std::size_t i = 0;
    while (i < name.size()) {
        if (at_prefix_position) {
            std::size_t j = i;
            while (j < name.size() && is_digit(name[j])) ++j;
            if (j > i && j + 1 < name.size() && name[j] == '-' && name[j + 1] == ' ') {
                i = j + 2;  // the character after the prefix is not examined again
                if (i >= name.size()) break;
            }
        }
        char c = name[i++];
        out += c;
        at_prefix_position = c == '(';
    }
    return out;
}

void encode(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

locale_t utf8_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

std::string unicode_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = char_len(s, i);
        std::uint32_t cp = decode(s, i, len);
        if (len == 1 && cp >= 0x80) {
            out += s[i];  // a stray byte passes through
        } else if (cp == 0x130) {
            // The one full mapping that is not one-to-one: capital I with dot above.
            out += "i\xCC\x87";
        } else if (loc != static_cast<locale_t>(nullptr)) {
            encode(static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)), out);
        } else {
            encode(cp < 0x80 && cp >= 'A' && cp <= 'Z' ? cp + 32 : cp, out);
        }
        i += len;
    }
    return out;
}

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

std::string normalize_device_name(std::string_view name) {
    const std::string stripped = strip_prefixes(name);
    std::string_view s = stripped;

    std::string out;
    out.reserve(s.size());
    bool pending_space = false;  // a white-space run seen after some kept character
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t cp = utf8::next(s, i);
        if (utf8::is_white_space(cp)) {
            if (!out.empty()) pending_space = true;
        } else {
            if (pending_space && cp != U')') out += ' ';
            pending_space = false;
            out.append(s.substr(start, i - start));  // stray bytes pass through unchanged
        }
    }
    return out;
}

std::string_view slot_bind_rule_text(SlotBindRule rule) {
    switch (rule) {
        case SlotBindRule::MicId: return "mic_id";
        case SlotBindRule::ExactName: return "exact-name";
        case SlotBindRule::NormalizedName: return "normalized-name";
        case SlotBindRule::Missing: break;
    }
    return "";
}

std::string device_name_key(std::string_view name) {
    // normalize_device_name already leaves no white space at either end.
    return unicode_lower(normalize_device_name(name));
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

    // Pass 2: exact name.
    for (std::size_t i = 0; i < n; ++i) {
        if (bound[i]) continue;
        for (std::size_t d = 0; d < devices.size(); ++d) {
            if (may_claim(claims, d, out[i].channel) && devices[d] == out[i].name) {
                bind(i, d, SlotBindRule::ExactName);
                break;
            }
        }
    }

    // Pass 3: normalised, lower-cased name.
    for (std::size_t i = 0; i < n; ++i) {
        if (bound[i]) continue;
        const std::string key = device_name_key(out[i].name);
        for (std::size_t d = 0; d < devices.size(); ++d) {
            if (may_claim(claims, d, out[i].channel) && device_name_key(devices[d]) == key) {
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

}  // namespace cvsb::audio
