#include "registry/device_name.hpp"

#include "platform/unicode_case.hpp"
#include "util/utf8.hpp"

namespace cvsb::registry {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

// Lower-cased with the Unicode mapping; a malformed byte passes through.
std::string unicode_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t cp = util::utf8::next(s, i);
        if (cp == 0xFFFD && i - start == 1) {
            out += s[start];
        } else if (cp == 0x130) {
            // The one full mapping that is not one-to-one: capital I with dot above.
            out += "i\xCC\x87";
        } else {
            util::utf8::append(out, platform::unicode_lower(cp));
        }
    }
    return out;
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
        const char32_t cp = util::utf8::next(s, i);
        if (util::utf8::is_white_space(cp)) {
            if (!out.empty()) pending_space = true;
        } else {
            if (pending_space && cp != U')') out += ' ';
            pending_space = false;
            out.append(s.substr(start, i - start));  // stray bytes pass through unchanged
        }
    }
    return out;
}

std::string device_name_key(std::string_view name) {
    // normalize_device_name already leaves no white space at either end.
    return unicode_lower(normalize_device_name(name));
}

SameDevice::SameDevice(std::string_view name, Case letters) : name_(name), letters_(letters), key_(key_of(name)) {}

std::string SameDevice::key_of(std::string_view name) const {
    return letters_ == Case::Ignored ? device_name_key(name) : normalize_device_name(name);
}

}  // namespace cvsb::registry
