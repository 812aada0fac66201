/*
 * Keeps a per-install hex token in a file named install_token under the given directory. A
 * readable file whose trimmed content is valid is reused; otherwise fresh random hex is written
 * atomically with mode 0600. The token can also be shown as a dash-separated pairing code.
 */
#include "install_token.hpp"

#include <sys/stat.h>

#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace cvsb {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // Takes the sequence length from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is
        // 3, 11110xxx is 4, and any other lead byte fails. After the lead byte, only the 10xxxxxx
        // continuation pattern is checked.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// The token file is a secret: keep it readable by the owner only.
void narrow_to_owner(const std::filesystem::path& path) {
    struct stat sb {};
    // Any group or other permission bit resets the mode to 0600; a failed stat leaves the file as
    // it is.
    if (::stat(path.c_str(), &sb) == 0 && (sb.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
}

}  // namespace

bool is_valid_install_token(std::string_view token) {
    // The token needs at least 32 characters, all hex digits in either case, with no upper bound.
    if (token.size() < 32) return false;
    for (char c : token)
        if (!is_hex(c)) return false;
    return true;
}

Result<std::string> load_or_create_install_token_in(const std::filesystem::path& dir) {
    const auto path = dir / "install_token";
    // A missing or unreadable file, or a token that fails validation, falls through to creating a
    // new one.
    if (auto bytes = platform::read_file(path)) {
        auto token = trim(*bytes);
        if (is_valid_install_token(token)) {
            narrow_to_owner(path);
            return std::string(token);
        }
    }
    std::string token = platform::random_hex(16);
    auto st = platform::write_file_atomic(path, token, 0600);
    // A write failure is returned with the path in its context, and no token is returned in that
    // case.
    if (!st.ok()) return std::move(st).error().context("persist install token to " + path.string());
    return token;
}

std::string format_pairing_code(std::string_view token) {
    std::string out;
    // Splits the token into groups of 4 joined by '-': 8 characters give two groups and one dash,
    // and the last group may be shorter. A group that fails the UTF-8 check is left out, but its
    // dash is still written.
    for (size_t i = 0; i < token.size(); i += 4) {
        if (i > 0) out += '-';
        auto chunk = token.substr(i, 4);
        if (valid_utf8(chunk)) out += chunk;
    }
    return out;
}

}  // namespace cvsb
