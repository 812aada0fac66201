#include "registry/device_name.hpp"

#include "util/utf8.hpp"

namespace cvsb::audio {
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

}  // namespace cvsb::audio
